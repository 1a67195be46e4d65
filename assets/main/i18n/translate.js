// Text translation in both directions. Texts are translated whole when a
// table knows them, else by patterns and pieces. Results are kept per source
// text, so a page that redraws the same texts pays for each text only once.

const I18N_CYRILLIC = /[А-яЁё]/;
const I18N_WORD_CHAR = /^[\p{L}\p{N}_]$/u;

// Step texts of the agents and a few composed statuses, tried in order; each
// must match the whole (trimmed) text.
const I18N_RU_PATTERNS = [
  [/^Модели · /, "Models · "],
  [/^Error: (.+) не запущен — подключение недоступно$/, "Error: $1 is not running — connection unavailable"],
  [/^Выполнил команду\s+(.+)$/, "Ran command $1"],
  [/^Прочитал файл\s+(.+)$/, "Read file $1"],
  [/^Записал файл\s+(.+)$/, "Wrote file $1"],
  [/^Изменил файл\s+(.+)$/, "Edited file $1"],
  [/^Поискал\s+(.+?)\s+в файлах$/, "Searched for $1 in files"],
  [/^Поискал в интернете:\s*(.+)$/, "Searched web: $1"],
  [/^Поискал в интернете\s+(.+)$/, "Searched web for $1"],
  [/^Поискал в\s+(.+)$/, "Searched in $1"],
  [/^Нашёл файлы по шаблону\s+(.+)$/, "Found files matching $1"],
  [/^Просмотрел каталог\s+(.+)$/, "Listed directory $1"],
  [/^Просмотрел:\s*(.+)$/, "Viewed: $1"],
  [/^Просмотрел\s+(.+)$/, "Viewed $1"],
  [/^Открыл:\s*(.+)$/, "Opened: $1"],
  [/^Открыл\s+(.+)$/, "Opened $1"],
  [/^Запустил субагента:\s*(.+)$/, "Started subagent: $1"],
  [/^Удалил\s+(.+)$/, "Deleted $1"],
  [/^Переместил\s+(.+)$/, "Moved $1"],
  [/^Создал папку\s+(.+)$/, "Created folder $1"],
  [/^Выполнил:\s*(.+)$/, "Completed: $1"],
  [/^Обработал файл\s+(.+)$/, "Processed file $1"],
  [/^Обновлено\s+([^·]+?)\s*·\s*(\d+)\s*с$/, "Updated $1 · $2s"],
  [/^Сброс лимита\s*\(([^)]+)\)$/, "Limit reset ($1)"],
  [/^(\d+)\/мин$/, "$1/min"],
  [/^(\d+)\s*с$/, "$1s"],
  [/^(\d+)\s*мин$/, "$1 min"],
  [/^(\d+)\s*ч$/, "$1 h"],
  [/^(\d+)\s*дн$/, "$1 d"],
  [/^Провайдер не ответил успешно \(HTTP (\d+)\)\.$/, "The provider did not answer successfully (HTTP $1)."],
  [/^Порт (\d+) занят\. Завершите другой вход в ChatGPT и повторите попытку\.$/, "Port $1 is busy. Finish the other ChatGPT sign-in and try again."],
  [/^Порт (\d+) занят другим входом на IPv6 localhost\.$/, "Port $1 is taken by another sign-in on IPv6 localhost."],
  [/^Общая сессия (\S+) недоступна в профиле\. Подключите API в настройках\.$/, "The shared $1 session is not available in a profile. Connect an API in Settings."],
];

// Every pattern above begins with one of these; most texts begin otherwise
// and skip the list.
const I18N_RU_PATTERN_START =
  /^(?:Модели · |Error: |Выполнил|Прочитал|Записал|Изменил|Поискал|Нашёл|Просмотрел|Открыл|Запустил|Удалил|Переместил|Создал|Обработал|Обновлено|Сброс лимита|Провайдер не ответил|Порт |Общая сессия|\d)/;

// Longest pieces first, so that a long piece is not cut up by a shorter one
// it contains; equal lengths keep their list order.
const I18N_PHRASES_LONGEST_FIRST = I18N_PHRASE_REPLACEMENTS.slice().sort((a, b) => b[0].length - a[0].length);

function i18nIsWordCharAt(text, index, before) {
  if (index < 0 || index >= text.length) return false;
  let code = text.charCodeAt(index);
  // Step over a surrogate pair to the whole character.
  if (before && code >= 0xdc00 && code <= 0xdfff && index > 0) code = text.codePointAt(index - 1);
  else code = text.codePointAt(index);
  return I18N_WORD_CHAR.test(String.fromCodePoint(code));
}

// Replaces every occurrence of `from` that is not part of a longer word: where
// the piece begins with a word character, the character before it must not be
// one, and likewise at its end. A piece that begins or ends with a space or a
// sign has its own boundary there (" запущен" after a name).
function i18nReplaceWholeWords(text, from, to) {
  let at = text.indexOf(from);
  if (at < 0) return text;
  const checkBefore = i18nIsWordCharAt(from, 0, false);
  const checkAfter = i18nIsWordCharAt(from, from.length - 1, true);
  let out = "";
  let done = 0;
  while (at >= 0) {
    const end = at + from.length;
    const whole = (!checkBefore || !i18nIsWordCharAt(text, at - 1, true)) && (!checkAfter || !i18nIsWordCharAt(text, end, false));
    if (whole) {
      out += text.slice(done, at) + to;
      done = end;
      at = text.indexOf(from, end);
    } else {
      at = text.indexOf(from, at + 1);
    }
  }
  return out + text.slice(done);
}

// The text without its surrounding white space, and that white space.
function i18nSplitEdges(text) {
  const core = text.trim();
  if (core.length === text.length) return ["", core, ""];
  const start = text.length - text.trimStart().length;
  return [text.slice(0, start), core, text.slice(start + core.length)];
}

function i18nRuToEn(text) {
  const [lead, core, trail] = i18nSplitEdges(text);
  if (core in I18N_RU_TO_EN) return lead + I18N_RU_TO_EN[core] + trail;
  let out = core;
  // Every replacement begins in English, where no later pattern can match, so
  // the first pattern that matches is the last one that would change the text.
  if (I18N_RU_PATTERN_START.test(out)) {
    for (const [pattern, replacement] of I18N_RU_PATTERNS) {
      if (pattern.test(out)) {
        out = out.replace(pattern, replacement);
        break;
      }
    }
  }
  // The pieces and "ключ" are Russian (the one Latin piece maps to itself), so
  // a text a pattern has already turned into English has nothing left for them.
  if (I18N_CYRILLIC.test(out)) {
    for (const [from, to] of I18N_PHRASES_LONGEST_FIRST) out = i18nReplaceWholeWords(out, from, to);
    out = out.replace(/(?<![А-яЁё])ключ(?![А-яЁё])/g, "key").replace(/(?<![А-яЁё])Ключ(?![А-яЁё])/g, "Key");
  }
  return lead + out + trail;
}

function i18nEnToRu(text) {
  if (I18N_CYRILLIC.test(text)) return text.split("Agent · ").join("Агент · ");
  const [lead, core, trail] = i18nSplitEdges(text);
  if (core in I18N_EN_TO_RU) return lead + I18N_EN_TO_RU[core] + trail;
  let out = core.replace(/^ctx ([^·]+) · out (.+)$/, "контекст $1 · ответ $2");
  // Whole words only here too: " tok" must not eat the start of "tokens".
  for (const [from, to] of I18N_EN_TO_RU_PHRASES) out = i18nReplaceWholeWords(out, from, to);
  return lead + out + trail;
}

// Results by source text. The page shows a bounded set of texts; counters and
// names make new ones, so the store is emptied when it grows large.
const I18N_CACHE_LIMIT = 5000;
const i18nCacheEn = new Map();
const i18nCacheRu = new Map();

function i18nCached(cache, text, translate) {
  let out = cache.get(text);
  if (out === undefined) {
    out = translate(text);
    if (cache.size >= I18N_CACHE_LIMIT) cache.clear();
    cache.set(text, out);
  }
  return out;
}

// The English form of a page text; anything that is not a text with content
// comes back as it was.
function translateUiText(text) {
  if (typeof text !== "string" || !text.trim() || !I18N_CYRILLIC.test(text)) return text;
  return i18nCached(i18nCacheEn, text, i18nRuToEn);
}

// The Russian form of a page text.
function translateUiTextToRu(text) {
  if (typeof text !== "string" || !text.trim()) return text;
  return i18nCached(i18nCacheRu, text, i18nEnToRu);
}

// Texts that the code holds in both languages.
function L(ru, en) {
  return state.lang === "ru" ? ru : en;
}
function chatLabel(ru, en) {
  return state.lang === "ru" ? ru : en;
}
