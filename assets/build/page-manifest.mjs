// The main page's source list: assets/main/manifest.txt names every source file
// (folder/name.html|css|js) in joining order. Every file under the source folder
// must be listed exactly once, so a new file cannot be silently left out.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";

const SOURCE = /\.(html|css|js)$/;

function filesUnder(root, prefix = "") {
  const out = [];
  for (const name of readdirSync(join(root, prefix))) {
    const rel = prefix ? `${prefix}/${name}` : name;
    if (statSync(join(root, rel)).isDirectory()) out.push(...filesUnder(root, rel));
    else if (SOURCE.test(name)) out.push(rel);
  }
  return out;
}

// The listed files in order; throws with a clear message when the list and the
// folder disagree.
export function pageSources(srcDir) {
  const listed = readFileSync(join(srcDir, "manifest.txt"), "utf8")
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line && !line.startsWith("#"));
  const seen = new Set();
  for (const rel of listed) {
    if (!SOURCE.test(rel)) throw new Error(`manifest.txt: not a page source: ${rel}`);
    if (seen.has(rel)) throw new Error(`manifest.txt: listed twice: ${rel}`);
    seen.add(rel);
  }
  const present = new Set(filesUnder(srcDir));
  for (const rel of listed) if (!present.has(rel)) throw new Error(`manifest.txt: no such file: ${rel}`);
  for (const rel of present) if (!seen.has(rel)) throw new Error(`manifest.txt: file not listed: ${rel}`);
  return listed;
}
