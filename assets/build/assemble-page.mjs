// Joins a page's source files into one document, in the order of the source
// folder's manifest.txt: the HTML fragments (the first holds the head, where the
// style sheets go in place of the style marker), then one script made of every
// .js file in that order. The Hexaforge page is carried as base64 in a script
// of its own that the main page loads on first use (a 400 KB string inline
// cost the boot its parse and compile every time).
// Given a script output too, the joined script is written there and the
// document loads it from `/assets/<its name>` at the same place: a large inline
// script is compiled on the page's thread, while a script of its own is
// compiled as it arrives, beside the parsing of the document.
// Usage: node assemble-page.mjs <source folder> <output> [<script output>]
//        node assemble-page.mjs --carry <page> <script setting __hexaforgeB64>
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { join, dirname, basename } from "node:path";
import { pageSources } from "./page-manifest.mjs";

const STYLE_MARKER = "<!-- kelvaris:page-style -->";

// The joined document as text, its script inline; throws with a clear message
// on a bad source set.
export function assemblePage(srcDir) {
  const { documentWith, script } = assembleParts(srcDir);
  return documentWith(`<script>\n${script}</script>\n`);
}

// The joined document loading its script from `src`, and that script.
export function assembleSplitPage(srcDir, src) {
  const { documentWith, script } = assembleParts(srcDir);
  return { html: documentWith(`<script src="${src}"></script>\n`), script };
}

function assembleParts(srcDir) {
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

  const body = html[0].replace(STYLE_MARKER, () => `<style>\n${style}\n</style>`) + html.slice(1).join("");
  return {
    script: `"use strict";\n${script}\n`,
    documentWith: (scriptTag) => body + scriptTag + "</body>\n</html>\n",
  };
}

// The script that carries `bytes` (a page) as base64 in window.__hexaforgeB64.
export function carriedPageScript(bytes) {
  return `window.__hexaforgeB64 = "${Buffer.from(bytes).toString("base64")}";\n`;
}

if (process.argv[1] && process.argv[1].endsWith("assemble-page.mjs")) {
  const args = process.argv.slice(2);
  const carry = args[0] === "--carry";
  const [srcDir, outPath, scriptPath] = carry ? args.slice(1) : args;
  if (!srcDir || !outPath) {
    console.error("usage: assemble-page.mjs <source folder> <output> [<script output>] | --carry <page> <script>");
    process.exit(2);
  }
  let doc;
  let script = null;
  try {
    if (carry) doc = carriedPageScript(readFileSync(srcDir));
    else if (scriptPath) ({ html: doc, script } = assembleSplitPage(srcDir, `/assets/${basename(scriptPath)}`));
    else doc = assemblePage(srcDir);
  } catch (e) {
    console.error(`assemble-page: ${e.message}`);
    process.exit(1);
  }
  mkdirSync(dirname(outPath), { recursive: true });
  writeFileSync(outPath, doc);
  if (script !== null) {
    mkdirSync(dirname(scriptPath), { recursive: true });
    writeFileSync(scriptPath, script);
  }
}
