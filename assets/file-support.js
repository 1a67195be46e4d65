// Local document reader: the text of PDF, DOCX, ODT, RTF and text files, and
// zip archives. Each member fails with a message until the readers are built.
window.KelvarisFiles = {
  readText: async () => {
    throw new Error("Чтение документов пока недоступно");
  },
  zipEntries: () => {
    throw new Error("Чтение архивов пока недоступно");
  },
  zipText: async () => {
    throw new Error("Чтение архивов пока недоступно");
  },
};
