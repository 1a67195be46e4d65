// Libraries the boot does not need are loaded on their first use, not in the
// head: the terminal view (xterm.js, its fit add-on and its style sheet) costs
// more to compile than the rest of the start-up, and the zip inflater (fflate)
// is needed only when an archive is read; the Hexaforge console's page
// ("hexaforge", carried as base64 in `__hexaforgeB64`) only when the console
// first opens. A user awaits `kelvarisLibrary(name)` before touching the
// library's globals (`Terminal` and `FitAddon` for "terminal", `fflate` for
// "zip"). Every caller shares one load; a load that failed is tried again by
// the next caller.
const PAGE_LIBRARIES = {
  terminal: {
    styles: ["/assets/xterm.css"],
    scripts: ["/assets/xterm.js", "/assets/xterm-fit.js"],
    ready: () => typeof window.Terminal === "function" && !!window.FitAddon,
  },
  zip: {
    styles: [],
    scripts: ["/assets/fflate.js"],
    ready: () => !!(window.fflate && typeof window.fflate.inflateSync === "function"),
  },
  hexaforge: {
    styles: [],
    scripts: ["/assets/hexaforge-carried.js"],
    ready: () => typeof window.__hexaforgeB64 === "string",
  },
};
const pageLibraryLoads = new Map();

function appendPageAsset(tag, attrs, added) {
  return new Promise((resolve, reject) => {
    const node = document.createElement(tag);
    node.addEventListener("load", () => resolve(node));
    node.addEventListener("error", () => reject(new Error(`could not load ${attrs.src || attrs.href}`)));
    Object.assign(node, attrs);
    added.push(node);
    document.head.appendChild(node);
  });
}

function kelvarisLibrary(name) {
  const library = Object.prototype.hasOwnProperty.call(PAGE_LIBRARIES, name) ? PAGE_LIBRARIES[name] : null;
  if (!library) return Promise.reject(new Error(`unknown library ${name}`));
  if (library.ready()) return Promise.resolve();
  if (pageLibraryLoads.has(name)) return pageLibraryLoads.get(name);
  const added = [];
  const styles = library.styles.map((href) => appendPageAsset("link", { rel: "stylesheet", href }, added));
  // Inserted scripts run in insertion order only when they are not async.
  const scripts = library.scripts.map((src) => appendPageAsset("script", { async: false, src }, added));
  const load = Promise.all(styles.concat(scripts)).then(() => {
    if (!library.ready()) throw new Error(`library ${name} did not start`);
  });
  pageLibraryLoads.set(name, load);
  // A retry starts from a clean head.
  load.catch(() => {
    pageLibraryLoads.delete(name);
    for (const node of added) node.remove();
  });
  return load;
}
window.kelvarisLibrary = kelvarisLibrary;
