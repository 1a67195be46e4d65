// The attach's zip reader off the page's thread. The build puts the page's
// archive code (files/archives.js) before this file, so an entry is read here
// exactly as the page reads it. A message names a run of entries and the span
// of the archive they lie in; the answer holds one result per entry (null for
// an unreadable one), without the text where it could never fit the room the
// page still has for blocks. Runs are answered in the order they came, but a
// run's bytes are asked for as soon as it arrives.
let zipWorkerQueue = Promise.resolve();
self.onmessage = (event) => {
  const { id, file, entries, from, to, textRoom } = event.data;
  const span = file.slice(from, to).arrayBuffer();
  span.catch(() => {});
  zipWorkerQueue = zipWorkerQueue.then(async () => {
    try {
      const readRange = windowedReader(file, to - from, from, new Uint8Array(await span));
      const results = [];
      for (const entry of entries) {
        const result = await readZipEntry(readRange, entry);
        if (result && (result.binary || result.textLength > textRoom)) delete result.text;
        results.push(result);
      }
      self.postMessage({ id, results });
    } catch (err) {
      self.postMessage({ id, error: String((err && err.message) || err) });
    }
  });
};
