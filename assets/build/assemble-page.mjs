// Joins a page's source files into one document, in the order of the source
// folder's manifest.txt: the HTML fragments (the first holds the head, where the
// style sheets go in place of the style marker), then one script made of every
// .js file in that order. The Hexaforge page is carried as base64 in a script
// of its own that the main page loads on first use (a 400 KB string inline
// cost the boot its parse and compile every time).
// Usage: node assemble-page.mjs <source folder> <output>
//        node assemble-page.mjs --carry <page> <script setting __hexaforgeB64>
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { join, dirname } from "node:path";
import { pageSources } from "./page-manifest.mjs";

const STYLE_MARKER = "<!-- kelvaris:page-style -->";

// The joined document as text; throws with a clear message on a bad source set.
export function assemblePage(srcDir) {
  const names = pageSources(srcDir);
  const read = (n) => readFileSync(join(srcDir, n), "utf8");
  const html = names.filter((n) => n.endsWith(".html")).map(read);
  const css = names.filter((n) => n.endsWith(".css")).map((n) => `/* ${n} */\n${read(n)}`);
  const js = names.filter((n) => n.endsWith(".js")).map((n) => `// ${n}\n${read(n)}`);

  if (!html.length || !html[0].includes(STYLE_MARKER)) throw new Error(`the first HTML fragment must hold ${STYLE_MARKER}`);
  const style = css.join("\n");
  if (/<\/style/i.test(style)) throw new Error("a style sheet contains </style");
  const script = js.join("\n");
  if (/<\/script/i.test(script)) throw new Error("a script contains </script; write it as <\\/script");

  return (
    html[0].replace(STYLE_MARKER, () => `<style>\n${style}\n</style>`) +
    html.slice(1).join("") +
    `<script>\n"use strict";\n${script}\n</script>\n` +
    "</body>\n</html>\n"
  );
}

// The script that carries `bytes` (a page) as base64 in window.__hexaforgeB64.
export function carriedPageScript(bytes) {
  return `window.__hexaforgeB64 = "${Buffer.from(bytes).toString("base64")}";\n`;
}

if (process.argv[1] && process.argv[1].endsWith("assemble-page.mjs")) {
  const args = process.argv.slice(2);
  const carry = args[0] === "--carry";
  const [srcDir, outPath] = carry ? args.slice(1) : args;
  if (!srcDir || !outPath) {
    console.error("usage: assemble-page.mjs <source folder> <output> | --carry <page> <script>");
    process.exit(2);
  }
  let doc;
  try {
    doc = carry ? carriedPageScript(readFileSync(srcDir)) : assemblePage(srcDir);
  } catch (e) {
    console.error(`assemble-page: ${e.message}`);
    process.exit(1);
  }
  mkdirSync(dirname(outPath), { recursive: true });
  writeFileSync(outPath, doc);
}
