// The workbench module as the host serves it: its ordered sources joined.
import { join } from "node:path";
import { joinModule } from "../../../assets/build/join-module.mjs";
import { ROOT } from "./page.mjs";

let joined = null;
export function workbenchScript() {
  if (!joined) joined = joinModule(join(ROOT, "assets/workbench"));
  return joined;
}
