// Joins a page module's ordered sources (a folder with a manifest.txt, as the
// main page has) into the one script the host serves. The parts share one
// function scope, so a part's top-level functions are visible to the others
// and nothing but what a part assigns to window leaks out.
// Usage: node join-module.mjs <source folder> <output>
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { join, dirname } from "node:path";
import { pageSources } from "./page-manifest.mjs";

export function joinModule(srcDir) {
  const names = pageSources(srcDir);
  const bad = names.find((n) => !n.endsWith(".js"));
  if (bad) throw new Error(`${bad}: a module holds scripts only`);
  const parts = names.map((n) => `// ${n}\n${readFileSync(join(srcDir, n), "utf8")}`);
  return `(() => {\n"use strict";\n${parts.join("\n")}\n})();\n`;
}

if (process.argv[1] && process.argv[1].endsWith("join-module.mjs")) {
  const [srcDir, outPath] = process.argv.slice(2);
  if (!srcDir || !outPath) {
    console.error("usage: join-module.mjs <source folder> <output>");
    process.exit(2);
  }
  let text;
  try {
    text = joinModule(srcDir);
  } catch (e) {
    console.error(`join-module: ${e.message}`);
    process.exit(1);
  }
  mkdirSync(dirname(outPath), { recursive: true });
  writeFileSync(outPath, text);
}
