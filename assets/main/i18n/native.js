// English texts that the page writes in English, with their Russian form.
// Built first: the Russian-to-English table adopts these pairs reversed, and
// the English-to-Russian table starts from them.
// Tables are lists of pairs so that repeated keys stay visible; a later pair
// replaces an earlier one with the same key.

const I18N_EN_TO_RU_NATIVE_BASE = [
  // What the subscriptions answer in English.
  ["Profile changed", "Профиль сменился"], ["Invalid credential store", "Хранилище входов повреждено"],
  ["Cannot save protected credentials", "Не удалось сохранить защищённые данные входа"],
  ["OpenAI did not return an access token", "OpenAI не вернул access token"],
  ["Unknown subscription provider", "Неизвестный провайдер подписки"], ["Unknown subscription action", "Неизвестное действие подписки"],
  ["Unknown CLI provider", "Неизвестный провайдер CLI"], ["No active login", "Нет активного входа"],
  ["File", "Файл"], ["Edit", "Правка"], ["View", "Вид"], ["Help", "Справка"],
  ["Export", "Экспорт"], ["New Chat", "Новый чат"], ["API Keys", "Ключи API"], ["Projects", "Проекты"],
  ["Plugins", "Плагины"], ["Pinned", "Закреплённые"], ["Chats", "Чаты"], ["Settings", "Настройки"],
  ["Model", "Модель"], ["Medium ▾", "Средний ▾"], ["Low ▾", "Низкий ▾"], ["High ▾", "Высокий ▾"],
  ["Minimal ▾", "Минимальный ▾"], ["Auto ▾", "Авто ▾"], ["Medium", "Средний"], ["Low", "Низкий"],
  ["High", "Высокий"], ["Minimal", "Минимальный"], ["Auto", "Авто"], ["Thinking", "Размышление"],
  ["Max", "Максимум"], ["Welcome back. Where should we pick up?", "С возвращением. С чего продолжим?"],
  ["Build me a web app", "Сделай мне веб-приложение"],
  ["Connect free AI models (OpenCode Zen / OpenRouter / Gemini)", "Подключить бесплатные модели (OpenCode Zen / OpenRouter / Gemini)"],
  ["Review or fix my code", "Проверь или исправь мой код"],
  ["Ask anything, @ to mention, / for actions", "Спросите что угодно, @ для упоминания, / для команд"],
  ["• Ready", "• Готов"], ["Ready", "Готов"], ["Agent", "Агент"], ["Stop", "Остановить"], ["Skills", "Навыки"], ["Skill", "Навык"],
  ["Toggle Sidebar", "Показать или скрыть боковую панель"], ["Search Chats", "Искать в чатах"],
  ["Previous Chat", "Предыдущий чат"], ["Next Chat", "Следующий чат"], ["Close", "Закрыть"],
  ["Reasoning effort", "Глубина рассуждений"], ["OpenCode offline", "OpenCode офлайн"], ["OpenCode online", "OpenCode онлайн"],
  ["Antigravity offline", "Antigravity офлайн"], ["Antigravity online", "Antigravity онлайн"],
  ["xAI Console — Grok 4.7 / 4.6", "Консоль xAI — Grok 4.7 / 4.6"],
  ["OpenAI Platform — GPT-5.6 Luna / 6.1 Sol", "Платформа OpenAI — GPT-5.6 Luna / 6.1 Sol"],
  ["Anthropic Console — Claude Sonnet 5.5 / Opus 5.5", "Консоль Anthropic — Claude Sonnet 5.5 / Opus 5.5"],
  ["Design systems, UI reviews, and Figma workflows", "Дизайн-системы, ревью интерфейсов и работа с Figma"],
  ["Production-grade frontend interfaces and components", "Фронтенд-интерфейсы и компоненты промышленного уровня"],
  ["Video & motion editing automation", "Автоматизация монтажа видео и анимации"],
  ["Structured cinematic prompts for video generation", "Структурные кинематографичные промпты для генерации видео"],
  ["Search, read, and upload files instantly", "Мгновенный поиск, чтение и загрузка файлов"],
  ["Draft replies, summarize threads, & search your inbox", "Черновики ответов, сводки переписок и поиск по почте"],
  ["Manage your schedule and coordinate meetings effortlessly", "Ведите расписание и легко согласуйте встречи"],
  ["Read, analyze, and update your spreadsheets", "Чтение, анализ и правка ваших таблиц"],
  ["Search, create, autofill, and export Canva designs", "Поиск, создание, автозаполнение и экспорт дизайнов Canva"],
  ["Send messages, create canvases, and fetch Slack data", "Отправка сообщений, создание холстов и данные из Slack"],
  ["Connect your Notion workspace to search, update, and power...", "Подключите пространство Notion для поиска, правки и..."],
  ["Edit, comment on, and summarize your documents", "Правка, комментарии и сводки ваших документов"],
  ["Search, read and update Jira, Confluence, Bitbucket, Loom and...", "Поиск, чтение и правка в Jira, Confluence, Bitbucket, Loom и..."],
  ["Generate diagrams and better code from Figma context", "Диаграммы и более точный код из контекста Figma"],
  ["Read, edit, and add slides to your presentations", "Чтение, правка и новые слайды в ваших презентациях"],
  ["Control Unreal Editor directly from Claude Code via MCP...", "Управление Unreal Editor прямо из Claude Code через MCP..."],
  ["Generate 3D models, textures, and images, rig and animate...", "3D-модели, текстуры и изображения, риггинг и анимация..."],
  ["Unity's official plugin for Claude Code, with curated skills for...", "Официальный плагин Unity для Claude Code с подборкой навыков для..."],
  ["Databricks skills for the CLI, Apps, Lakebase, Model Serving...", "Навыки Databricks для CLI, Apps, Lakebase, Model Serving..."],
  ["0 tok", "0 ток."], ["~400 tok", "~400 ток."], ["Agent fallback...", "Запасной агент..."],
];

const I18N_EN_TO_RU_NATIVE_MORE = [
  ["!@# symbol", "символ !@#"], ["8+ chars", "от 8 символов"], ["Min. 8 chars", "Минимум 8 символов"],
  ["Aggregator", "Агрегатор"], ["Callback URL:", "Адрес возврата:"],
  ["ChatGPT / Codex · OpenAI client & API", "ChatGPT / Codex · клиент и API OpenAI"],
  ["DeepSeek Harness · API client", "DeepSeek Harness · клиент API"],
  ["Kelvaris Core · Node sidecar", "Kelvaris Core · процесс Node"],
  ["Direct API", "Прямой API"], ["Enable Device Flow", "Включить Device Flow"], ["Fast API", "Быстрый API"],
  ["Get key →", "Где взять ключ →"], ["GitHub · Device Flow", "GitHub · вход по коду устройства"],
  ["Google · OAuth Desktop", "Google · OAuth для приложения"], ["Account", "Аккаунт"], ["Local models", "Локальные модели"],
  ["Not checked", "Не проверено"], ["OAuth client ID → Desktop app", "OAuth client ID → Desktop app"],
  ["Password", "Пароль"], ["Providers", "Провайдеры"], ["Upload files", "Загрузить файлы"],
  ["native tool calling", "нативный вызов инструментов"], ["session JSON / export", "JSON сессии / экспорт"],
  ["English", "English"], ["Crimson Ember", "Crimson Ember"], ["Cyber Neon", "Cyber Neon"], ["Default Dark", "Default Dark"],
  ["Emerald Matrix", "Emerald Matrix"], ["Graphite Gray", "Graphite Gray"], ["Liquid Mesh", "Liquid Mesh"],
  ["Liquid Ocean", "Liquid Ocean"], ["Midnight Blue", "Midnight Blue"], ["Nordic Ice", "Nordic Ice"],
  ["OLED Pure Black", "OLED Pure Black"], ["Obsidian Frost", "Obsidian Frost"], ["Paper Light", "Paper Light"],
  ["Solarized Gold", "Solarized Gold"], ["$ PAID", "$ ПЛАТНО"], ["FREE", "БЕСПЛАТНО"],
  // Claude model catalogue from Claude Code
  ["Claude Code did not return versioned models. Update Claude Code and refresh the catalog.",
    "Claude Code не вернул версии моделей. Обновите Claude Code и обновите каталог."],
  // Workspace folder picker.
  ["Could not save this profile's workspace", "Не удалось сохранить рабочую папку профиля"],
  // Local model servers: what the discovery route answers in English.
  ["Invalid Ollama settings", "Неверные настройки Ollama"], ["Ollama request failed", "Запрос к Ollama не выполнен"],
  // Vault notes: what the vault route answers in English under codes the notes module does not word itself.
  ["Invalid access policy", "Недопустимая политика доступа"], ["Invalid note writer", "Недопустимый источник изменения заметки"],
  ["Unknown Obsidian action", "Неизвестное действие Obsidian"], ["Obsidian is not installed.", "Obsidian не установлен."],
  ["The desktop Obsidian app is not registered on this PC.", "Приложение Obsidian не зарегистрировано на этом ПК."],
  ["Obsidian connection settings are damaged. Reconnect the vault.", "Настройки подключения Obsidian повреждены. Подключите хранилище заново."],
  ["Could not save local notes settings", "Не удалось сохранить настройки локальных заметок"],
  ["Could not save vault connection", "Не удалось сохранить подключение хранилища"],
  ["Could not disconnect the vault", "Не удалось отключить хранилище"],
  ["The app settings folder is unavailable.", "Папка настроек приложений недоступна."],
  ["Could not save vault selection", "Не удалось сохранить выбор хранилища"],
  ["Could not open the note for deletion. Close other editors and retry.", "Не удалось открыть заметку для удаления. Закройте другие редакторы и повторите."],
  ["Could not move the note to .trash", "Не удалось переместить заметку в .trash"],
  ["Could not calculate note version", "Не удалось вычислить версию заметки"], ["Could not read the note", "Не удалось прочитать заметку"],
  ["Could not create the local notes folder", "Не удалось создать папку локальных заметок"],
  ["Could not save the note", "Не удалось сохранить заметку"], ["Could not replace the note file", "Не удалось заменить файл заметки"],
  ["Could not open the vault folder picker", "Не удалось открыть выбор папки хранилища"],
  // Plug-in hub: the catalogue's category labels.
  ["Plugin", "Плагин"], ["Theme", "Тема"], ["Provider", "Провайдер"],
];

// The workbench and account texts; several of them restate entries above.
const I18N_EN_TO_RU_NATIVE_WORKBENCH = [
  ["Kelvaris profile", "Профиль Kelvaris"], ["Enter your profile name and email.", "Укажите имя и email профиля."],
  ["Toggle side workspace", "Открыть/скрыть боковой чат"], ["Second chat", "Второй чат"],
  ["PowerShell terminal", "Терминал PowerShell"], ["Open a file", "Открыть файл"], ["Browser / preview", "Браузер / превью"],
  ["Overview", "Обзор"], ["Agents", "Агенты"], ["Settings", "Настройки"], ["New Chat", "Новый чат"],
  ["API Keys", "Ключи API"], ["Chats", "Чаты"], ["Projects", "Проекты"], ["Plugins", "Плагины"], ["Export", "Экспорт"],
  ["Ask anything, @ to mention, / for actions", "Спросите что угодно, @ для упоминания, / для команд"],
];

// A table from a list of pairs: later pairs win, first insertion fixes the order.
function i18nTable(...lists) {
  const table = Object.create(null);
  for (const list of lists) for (const [from, to] of list) table[from] = to;
  return table;
}

const I18N_EN_TO_RU_NATIVE = i18nTable(
  I18N_EN_TO_RU_NATIVE_BASE,
  I18N_EN_TO_RU_NATIVE_MORE,
  I18N_EN_TO_RU_NATIVE_WORKBENCH
);
