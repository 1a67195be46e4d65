// Joins the page's source files into the one main page document, in the order
// of the source folder's manifest.txt: the HTML fragments (the first holds the
// head, where the style sheets go in place of the style marker), then one main
// script made of every .js file in that order, then the script that carries the
// Hexaforge page as base64. Usage: node assemble-page.mjs <source folder> <hexaforge.html> <output>
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { join, dirname } from "node:path";
import { pageSources } from "./page-manifest.mjs";

const [srcDir, hexaPath, outPath] = process.argv.slice(2);
if (!srcDir || !hexaPath || !outPath) {
  console.error("usage: assemble-page.mjs <source folder> <hexaforge.html> <output>");
  process.exit(2);
}

const STYLE_MARKER = "<!-- kelvaris:page-style -->";
function fail(message) {
  console.error(`assemble-page: ${message}`);
  process.exit(1);
}
let names;
try {
  names = pageSources(srcDir);
} catch (e) {
  fail(e.message);
}
const read = (n) => readFileSync(join(srcDir, n), "utf8");
const html = names.filter((n) => n.endsWith(".html")).map(read);
const css = names.filter((n) => n.endsWith(".css")).map((n) => `/* ${n} */\n${read(n)}`);
const js = names.filter((n) => n.endsWith(".js")).map((n) => `// ${n}\n${read(n)}`);

if (!html.length || !html[0].includes(STYLE_MARKER)) fail(`the first HTML fragment must hold ${STYLE_MARKER}`);
const style = css.join("\n");
if (/<\/style/i.test(style)) fail("a style sheet contains </style");
const script = js.join("\n");
if (/<\/script/i.test(script)) fail("a script contains </script; write it as <\\/script");

const hexaB64 = Buffer.from(readFileSync(hexaPath)).toString("base64");
const doc =
  html[0].replace(STYLE_MARKER, `<style>\n${style}\n</style>`) +
  html.slice(1).join("") +
  `<script>\n"use strict";\n${script}\n</script>\n` +
  `<script>window.__hexaforgeB64 = "${hexaB64}";</script>\n` +
  "</body>\n</html>\n";
mkdirSync(dirname(outPath), { recursive: true });
writeFileSync(outPath, doc);
