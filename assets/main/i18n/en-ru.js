// English to Russian: the English-written texts first, then every Russian
// table entry turned around (the first Russian text for an English one wins).

const I18N_EN_TO_RU = Object.assign(Object.create(null), I18N_EN_TO_RU_NATIVE);
for (const [ru, en] of Object.entries(I18N_RU_TO_EN)) {
  if (en && !(en in I18N_EN_TO_RU)) I18N_EN_TO_RU[en] = ru;
}

// Pieces of English status texts that the page composes itself; applied in order.
const I18N_EN_TO_RU_PHRASES = [
  ["OpenCode offline", "OpenCode офлайн"], ["OpenCode online", "OpenCode онлайн"],
  ["Antigravity offline", "Antigravity офлайн"], ["Antigravity online", "Antigravity онлайн"],
  ["Agent · ", "Агент · "], ["· local agent", "· локальный агент"], ["online", "онлайн"], ["offline", "офлайн"],
  ["tok)", "ток.)"], [" tok", " ток."],
  // The credential store's failures name the system that protects the data.
  [" could not decrypt Kelvaris credentials for this user", " не смог расшифровать данные входа Kelvaris этого пользователя"],
  [" credential encryption failed", ": шифрование данных входа не удалось"],
];
