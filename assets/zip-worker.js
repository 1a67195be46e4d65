// The attach's zip reader off the page's thread. The build puts the page's
// archive code (files/archives.js) before this file, so a run of entries is
// read here exactly as the page reads it.
const readZipRun = zipRunReader();
self.onmessage = async (event) => self.postMessage(await readZipRun(event.data));
