// The dictionaries and the two text translators.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage } from "./i18n_env.mjs";

const { api } = await loadPage();
const size = (table) => Object.keys(table).length;
const CYRILLIC = /[А-яЁё]/;

test("the tables hold the entries they are built from, merged in order", () => {
  const base = api.I18N_RU_TO_EN_BASE;
  assert.equal(base.length, 721);
  assert.equal(new Set(base.map(([ru]) => ru)).size, 720);
  const agents = [...base].filter(([ru]) => ru === "Агенты").map(([ru, en]) => `${ru}=${en}`);
  assert.deepEqual(agents, ["Агенты=Agents", "Агенты=Agents"]);
  assert.equal(api.I18N_RU_TO_EN_DIALOGS.length, 72);
  assert.equal(api.I18N_RU_TO_EN_WORKBENCH.length, 16);
  const own = api.i18nTable(base, api.I18N_RU_TO_EN_DIALOGS, api.I18N_RU_TO_EN_WORKBENCH);
  assert.equal(size(own), 801, "7 merged keys replace keys of the literal");
  assert.equal(api.I18N_RU_TO_EN_PAGE.length, 488);
  assert.equal(size(api.I18N_RU_TO_EN), 1414, "the literal tables, the layout's own texts and the reversed native entries");
  assert.equal(api.I18N_PHRASE_REPLACEMENTS.length, 173);

  assert.deepEqual(
    [api.I18N_EN_TO_RU_NATIVE_BASE.length, api.I18N_EN_TO_RU_NATIVE_MORE.length, api.I18N_EN_TO_RU_NATIVE_WORKBENCH.length],
    [79, 65, 17]
  );
  assert.equal(size(api.I18N_EN_TO_RU_NATIVE), 153, "8 of the last 17 replace keys of the literal");
  assert.equal(size(api.I18N_EN_TO_RU), 1389);
  assert.equal(api.I18N_EN_TO_RU_PHRASES.length, 12);
});

test("merge rules: later lists win, reversed entries never replace existing keys", () => {
  // Every merged Russian entry holds its merged value.
  for (const [ru, en] of [...api.I18N_RU_TO_EN_DIALOGS, ...api.I18N_RU_TO_EN_WORKBENCH]) {
    assert.equal(api.I18N_RU_TO_EN[ru], en, ru);
  }
  // The English-written texts come back from their Russian form, unless the
  // Russian text already had its own entry.
  const own = api.i18nTable(api.I18N_RU_TO_EN_BASE, api.I18N_RU_TO_EN_DIALOGS, api.I18N_RU_TO_EN_WORKBENCH);
  for (const [en, ru] of Object.entries(api.I18N_EN_TO_RU_NATIVE)) {
    assert.equal(api.I18N_RU_TO_EN[ru], ru in own ? own[ru] : en, en);
  }
  // The English-written texts keep their own Russian form: "High" is "Высокий"
  // although "Высокая" also turns into "High".
  assert.equal(api.I18N_RU_TO_EN["Высокая"], "High");
  assert.equal(api.I18N_EN_TO_RU.High, "Высокий");
  // For two Russian texts with one English form, the first one is kept.
  assert.equal(api.I18N_RU_TO_EN["ожидание"], api.I18N_RU_TO_EN["ожидает"]);
  assert.equal(api.I18N_EN_TO_RU.waiting, "ожидает");
  // Some telling rows.
  const rows = [
    ["Проекты", "Projects"], ["Чаты", "Chats"], ["Настройки", "Settings"], ["Создать", "Create"],
    ["Профиль Kelvaris", "Kelvaris profile"],
  ];
  for (const [ru, en] of rows) assert.equal(api.I18N_RU_TO_EN[ru], en);
  assert.equal(api.I18N_EN_TO_RU["Kelvaris profile"], "Профиль Kelvaris");
  for (const [en, ru] of [["File", "Файл"], ["Edit", "Правка"], ["View", "Вид"], ["Help", "Справка"]]) {
    assert.equal(api.I18N_EN_TO_RU[en], ru);
  }
});

test("every entry is written out in the other language", () => {
  for (const [ru, en] of Object.entries(api.I18N_RU_TO_EN)) {
    assert.ok(en.trim(), `empty English for ${ru}`);
    // Only the language switch names Russian in Russian.
    if (ru !== "Русский") assert.ok(!CYRILLIC.test(en), `untranslated: ${ru} -> ${en}`);
  }
  for (const [from, to] of api.I18N_PHRASE_REPLACEMENTS) assert.ok(!CYRILLIC.test(to), `untranslated piece: ${from}`);
  for (const [en, ru] of Object.entries(api.I18N_EN_TO_RU_NATIVE)) assert.ok(ru.trim(), `empty Russian for ${en}`);
  // Pieces keep the spaces that join them to their neighbours.
  for (const [from, to] of api.I18N_PHRASE_REPLACEMENTS) {
    assert.equal(/^\s/.test(to), /^\s/.test(from), `leading space of ${from}`);
    assert.equal(/\s$/.test(to), /\s$/.test(from), `trailing space of ${from}`);
  }
});

test("translateUiText: Russian to English", () => {
  const cases = [
    // Whole texts, with the surrounding white space kept.
    ["Проекты", "Projects"],
    ["\n    Настройки  ", "\n    Settings  "],
    ["у OpenRouter.\n          Если провайдер не отдаёт квоту, блок лимитов скрыт — цифры не выдумываются.",
      "for OpenRouter.\n          If the provider doesn't report a quota, the limits block is hidden — no numbers are made up."],
    // Anchored patterns.
    ["Выполнил команду npm run build", "Ran command npm run build"],
    ["  Прочитал файл src/app.js ", "  Read file src/app.js "],
    ["Поискал TODO в файлах", "Searched for TODO in files"],
    ["Поискал в интернете: погода", "Searched web: погода"],
    ["Поискал в src", "Searched in src"],
    ["Просмотрел: README.md", "Viewed: README.md"],
    ["Открыл https://example.test", "Opened https://example.test"],
    ["Обновлено 3 ключа · 12 с", "Updated 3 keys · 12s"],
    ["Сброс лимита (OpenRouter)", "Limit reset (OpenRouter)"],
    ["Модели · OpenRouter", "Models · OpenRouter"],
    ["Error: Antigravity не запущен — подключение недоступно", "Error: Antigravity is not running — connection unavailable"],
    ["20/мин", "20/min"], ["45 с", "45s"], ["5 мин", "5 min"], ["2 ч", "2 h"],
    ["Записал файл a.txt", "Wrote file a.txt"], ["Изменил файл b.txt", "Edited file b.txt"],
    ["Поискал в интернете новости", "Searched web for новости"], ["Нашёл файлы по шаблону *.md", "Found files matching *.md"],
    ["Просмотрел каталог src", "Listed directory src"], ["Просмотрел index.html", "Viewed index.html"],
    ["Открыл: docs", "Opened: docs"], ["Запустил субагента: reviewer", "Started subagent: reviewer"],
    ["Удалил tmp.txt", "Deleted tmp.txt"], ["Переместил a → b", "Moved a → b"], ["Создал папку out", "Created folder out"],
    ["Выполнил: сборку", "Completed: сборку"], ["Обработал файл c.pdf", "Processed file c.pdf"],
    // Server texts that carry a number or the system's name.
    ["Провайдер не ответил успешно (HTTP 502).", "The provider did not answer successfully (HTTP 502)."],
    ["Порт 1455 занят. Завершите другой вход в ChatGPT и повторите попытку.", "Port 1455 is busy. Finish the other ChatGPT sign-in and try again."],
    ["Общая сессия Linux недоступна в профиле. Подключите API в настройках.", "The shared Linux session is not available in a profile. Connect an API in Settings."],
    // A pattern must match the whole text.
    ["Я Выполнил команду ls", "Я Выполнил команду ls"],
    // Pieces, longest first.
    ["Фон загружен: sky.png", "Background loaded: sky.png"],
    ["Экспортировано: chat.md", "Exported: chat.md"],
    ["Antigravity не запущен — подключение недоступно", "Antigravity is not running — connection unavailable"],
    ["OpenCode запущен", "OpenCode started"],
    ["Настройки сохранены", "Settings saved"],
    // A piece inside a longer word stays.
    ["Сервер заработает позже", "Server заработает позже"],
    ["перезапущен", "перезапущен"],
    // "ключ" / "Ключ" between non-Cyrillic characters only.
    ["ключ: sk-1", "key: sk-1"],
    ["Ключ OpenAI", "Key OpenAI"],
    ["с ключом", "с ключом"],
    // Nothing to do.
    ["Hello", "Hello"],
    ["Привет, мир", "Привет, мир"],
  ];
  for (const [input, expected] of cases) assert.equal(api.translateUiText(input), expected, input);
  for (const odd of ["", "   ", null, undefined, 5]) assert.equal(api.translateUiText(odd), odd);
  // The cache answers the same source text the same way.
  assert.equal(api.translateUiText("Выполнил команду ls"), api.translateUiText("Выполнил команду ls"));
});

test("translateUiTextToRu: English to Russian", () => {
  const cases = [
    ["File", "Файл"],
    ["  Help\n", "  Справка\n"],
    ["Settings saved", "Настройки сохранены"],
    ["Kelvaris profile", "Профиль Kelvaris"],
    ["ctx 128k · out 4k", "контекст 128k · ответ 4k"],
    ["Agent · OS tools", "Агент · OS tools"],
    ["Claude · local agent", "Claude · локальный агент"],
    ["OpenCode online", "OpenCode онлайн"],
    ["Gemini offline", "Gemini офлайн"],
    ["gpt-5 (1.2k tok)", "gpt-5 (1.2k ток.)"],
    ["Used 300 tok", "Used 300 ток."],
    // Pieces stand as whole words: no "ток.ens".
    ["Max 300 tokens", "Max 300 tokens"],
    // A text with Cyrillic only gets the agent prefix.
    ["Agent · Проверка online", "Агент · Проверка online"],
    ["Unknown text", "Unknown text"],
    ["Linux could not decrypt Kelvaris credentials for this user", "Linux не смог расшифровать данные входа Kelvaris этого пользователя"],
  ];
  for (const [input, expected] of cases) assert.equal(api.translateUiTextToRu(input), expected, input);
  for (const odd of ["", " \n", null, 7]) assert.equal(api.translateUiTextToRu(odd), odd);
});

test("L and chatLabel follow the page language", () => {
  api.state.lang = "ru";
  assert.equal(api.L("Да", "Yes"), "Да");
  assert.equal(api.chatLabel("Чат", "Chat"), "Чат");
  api.state.lang = "en";
  assert.equal(api.L("Да", "Yes"), "Yes");
  assert.equal(api.chatLabel("Чат", "Chat"), "Chat");
});
