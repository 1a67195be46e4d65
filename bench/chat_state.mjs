// The large stored state of the chat benchmarks: 500 chats of 100 messages
// each, a realistic mix of prose, lists and fenced code.
export const CHATS = 500;
export const MESSAGES = 100;

const WORDS = "the page keeps every chat in the profile state and draws the open one from its records when the user moves".split(" ");
function prose(seed, words) {
  const out = [];
  for (let i = 0; i < words; i++) out.push(WORDS[(seed * 7 + i * 13) % WORDS.length]);
  return out.join(" ");
}
function codeBlock(seed, lines) {
  const body = [];
  for (let i = 0; i < lines; i++) body.push(`  const v${i} = compute(${seed}, ${i}); // ${prose(seed + i, 4)}`);
  return "```js\nfunction f" + seed + "() {\n" + body.join("\n") + "\n}\n```";
}
function assistantText(seed) {
  const parts = [prose(seed, 40), `- **${prose(seed, 3)}** ${prose(seed + 1, 8)}`, `- ${prose(seed + 2, 10)} \`inline()\``];
  if (seed % 3 === 0) parts.push(codeBlock(seed, 12));
  parts.push(prose(seed + 3, 25));
  return parts.join("\n\n");
}
// One 20 KB answer: paragraphs, lists and several code blocks.
export function bigAnswer() {
  const parts = [];
  for (let i = 0; parts.join("\n\n").length < 20000; i++) {
    parts.push(`**Step ${i + 1}.** ${prose(i, 50)}`, `1. ${prose(i + 1, 12)}\n2. ${prose(i + 2, 12)}`, codeBlock(i, 14));
  }
  return parts.join("\n\n").slice(0, 20480);
}

// The 100 messages of chat number c.
export function chatMessages(c) {
  const messages = [];
  for (let m = 0; m < MESSAGES; m++) {
    const seed = c * MESSAGES + m;
    messages.push(
      m % 2
        ? { role: "assistant", content: assistantText(seed), model: "m1 (Bench)", usage: { promptTokens: 900, completionTokens: 300, totalTokens: 1200 }, completedAt: 1750000000000 + seed }
        : { role: "user", content: prose(seed, 30), displayContent: prose(seed, 30), createdAt: 1750000000000 + seed }
    );
  }
  return messages;
}

export function bigState() {
  const keys = [{ id: "k1", provider: "custom", label: "Bench", baseUrl: "http://127.0.0.1:9/v1", secret: "sk-bench-0123456789", validation: { status: "connected", message: "", models: ["m1"], checkedAt: 1 } }];
  const chats = [];
  for (let c = 0; c < CHATS; c++) {
    chats.push({ id: `c${c}`, title: `Chat ${c}: ${prose(c, 3)}`, createdAt: 1750000000000 + c, messages: chatMessages(c), keyId: "k1", model: "m1" });
  }
  return { keys, chats, prefs: { activeChatId: "c0", activeKeyId: "k1", activeModel: "m1", lang: "en" } };
}

// Stores the state as the profile's saved document of `host`; -> its JSON text.
export async function seedBigState(host) {
  const body = JSON.stringify(bigState());
  const res = await fetch(`${host.origin}/api/state`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Kelvaris-Desktop": host.token, "X-Kelvaris-Profile": "1" },
    body,
  });
  if (!res.ok) throw new Error(`seeding failed: ${res.status}`);
  return body;
}
