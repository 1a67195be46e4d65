// Preset texts for the user's global instructions: a button puts its text
// into the settings field, which the settings' Save keeps.

const SYSTEM_PROMPT_PRESETS = [
  ["Разработчик", "Ты опытный senior-разработчик. Пиши чистый, рабочий код и объясняй по сути."],
  ["Ассистент", "Ты полезный ИИ-ассистент. Отвечай чётко, понятно и по делу."],
  ["Переводчик", "Переводи текст точно и естественно, сохраняя технические термины."],
  ["Кратко", "Отвечай максимально кратко — 1-3 предложения по сути."],
];

function mountSystemPromptPresets() {
  const field = el.systemPromptInput;
  if (!field || !field.parentNode || document.getElementById("systemPromptPresets")) return;
  const row = make("div", { id: "systemPromptPresets", class: "flex flex-wrap gap-1 mb-1" });
  for (const [title, text] of SYSTEM_PROMPT_PRESETS) {
    const b = make("button", { type: "button", class: "btn btn-xs", dataset: { preset: title } }, title);
    on(b, "click", () => {
      field.value = text;
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    row.appendChild(b);
  }
  field.parentNode.insertBefore(row, field);
}
if (typeof document !== "undefined") mountSystemPromptPresets();
