// The usage views: the title-bar pill, the sidebar card, the token preview
// under the composer, the once-a-second countdowns and the token dialog.
// Figures come only from what the providers reported.

const TONE_DOT = { ok: "bg-emerald-400", warn: "bg-amber-400", muted: "bg-zinc-500" };
const seenResets = new Set();
let tmScopeSignature = "";

function keyDisplayLabel(k) {
  return (k && (k.label || (PROVIDERS[k.provider] && PROVIDERS[k.provider].name) || k.provider)) || "";
}

function compactWhitespace(text) {
  return String(text)
    .replace(/\r\n?/g, "\n")
    .replace(/[ \t]+\n/g, "\n")
    .replace(/\n{3,}/g, "\n\n")
    .replace(/[ \t]{2,}/g, " ")
    .trim();
}

function estimatePendingPromptTokens() {
  const typed = String((el.promptInput && el.promptInput.value) || "").trim();
  const files = (state.attachedFiles || []).filter((f) => f && f.kind === "text");
  let input = typed;
  if (files.length) {
    const blocks = files.map((f) => `[Файл: ${f.name}]\n\`\`\`\n${f.content || ""}\n\`\`\``).join("\n\n");
    input += (input ? "\n\n" : "") + blocks;
  }
  const inputTok = estimateTokens(state.tokenMinify ? compactWhitespace(input) : input);
  const key = getActiveKey();
  const effort = key ? selectedModelEffort(key.provider, state.activeModel) || "" : "";
  const chat = getActiveChat();
  let ctxTok = estimateTokens(effortHintFor(effort)) + estimateTokens(state.systemPrompt || "");
  for (const m of (chat && chat.messages) || []) ctxTok += estimateTokens(typeof m.content === "string" ? m.content : "");
  const estOutTok = effortOutputTokens(effort);
  return { ctxTok, inputTok, estOutTok, totalEst: ctxTok + inputTok + estOutTok, hasInput: !!input };
}

function tokenPreviewNode() {
  let node = document.getElementById("tokenPreview");
  if (!node && el.composerStack) {
    node = make("div", { id: "tokenPreview", class: "token-preview text-xs opacity-60 px-2" });
    el.composerStack.appendChild(node);
  }
  return node;
}

function sidebarCardField(name) {
  const card = el.sidebarTokenCard;
  if (!card) return null;
  let node = card.querySelector(`[data-tc="${name}"]`);
  if (!node) {
    node = make("span", { class: `token-card-${name} block text-xs`, dataset: { tc: name } });
    card.appendChild(node);
  }
  return node;
}

function renderTokenTracker() {
  if (typeof document === "undefined") return;
  const key = getActiveKey();
  const preview = tokenPreviewNode();
  const pill = el.topTokenPill;
  const card = el.sidebarTokenCard;
  if (!key) {
    if (pill) pill.classList.add("hidden");
    if (card) card.classList.add("hidden");
    setText(el.sidebarTokenText, "нет данных");
    setText(sidebarCardField("requests"), "—");
    setText(sidebarCardField("used"), "0 tok");
    setText(sidebarCardField("tokens"), "Добавьте API-ключ");
    setText(sidebarCardField("reset"), "↻ Сброс: —");
    setText(preview, "");
    return;
  }
  ensureKeyStats(key);
  const now = Date.now();
  const summary = rateLimitSummary(key, now);
  const est = estimatePendingPromptTokens();
  const previewText = est.hasInput ? `• ~${fmtTok(est.totalEst)} tok ${L("(оценка)", "(estimate)")}` : "";
  if (!keyHasRealQuota(key, now) || summary.hide) {
    if (pill) pill.classList.add("hidden");
    if (card) card.classList.add("hidden");
    setText(preview, previewText);
    if (tokenModalOpen()) renderTokenModalContent();
    return;
  }
  if (pill) {
    pill.classList.remove("hidden");
    setText(el.topTokenText, summary.text);
    if (el.topTokenDot) el.topTokenDot.className = `token-dot ${TONE_DOT[summary.tone] || TONE_DOT.muted}`;
    const next = nextResetInfo(key, now);
    pill.title = next
      ? `${summary.detail} · ${L("сброс", "reset")} ${formatClock(next.at)} (${next.source})`
      : `${summary.detail} · ${L("провайдер не сообщает время сброса", "the provider doesn't report the reset time")}`;
  }
  if (card) {
    card.classList.remove("hidden");
    setText(el.sidebarTokenText, summary.tone === "ok" ? "API" : summary.tone === "warn" ? "лимит" : "нет данных");
    const stats = requestWindowStats(key, now);
    const reqText = rateWindowText("requests", freshRateWindow(key, "requests", now), now) || openRouterDailyText(key, now) || `${stats.minute}/мин по счётчику`;
    setText(sidebarCardField("requests"), reqText);
    setText(sidebarCardField("used"), `${fmtTok(key.tokensUsedTotal)} tok`);
    const tokens = sidebarCardField("tokens");
    setText(tokens, tokenRateText(key, now) || L(`Токены API не сообщает · учтено ${fmtTok(key.tokensUsedTotal)} tok`, `The API doesn't report tokens · counted ${fmtTok(key.tokensUsedTotal)} tok`));
    tokens.title = summary.detail;
    const bar = sidebarCardField("bar");
    const w = freshRateWindow(key, "requests", now);
    const hasBoth = w && Number(w.limit) > 0 && w.remaining !== null && w.remaining !== undefined;
    bar.classList.toggle("hidden", !hasBoth);
    if (hasBoth) bar.style.width = `${Math.max(0, Math.min(100, (w.remaining / w.limit) * 100))}%`;
  }
  setText(preview, previewText);
  updateResetCountdowns();
  if (tokenModalOpen()) renderTokenModalContent();
}

function scopedKeys() {
  const keys = chatKeys();
  if (state.tokenScope && state.tokenScope !== "all") {
    const one = keys.find((k) => k.id === state.tokenScope);
    if (one) return [one];
  }
  return keys;
}

function dialogKey(now) {
  const scoped = scopedKeys();
  if (state.tokenScope && state.tokenScope !== "all" && scoped.length === 1) return scoped[0];
  let best = null;
  for (const k of scoped) {
    const info = nextResetInfo(k, now);
    if (info && (!best || info.at < best.info.at)) best = { k, info };
  }
  return (best && best.k) || getActiveKey() || scoped[0] || null;
}

function updateResetCountdowns() {
  if (typeof document === "undefined") return;
  const now = Date.now();
  const active = getActiveKey();
  const watched = [active, ...scopedKeys()].filter(Boolean);
  let redraw = false;
  for (const k of watched) {
    const rl = k.rateLimits || {};
    for (const kind of RATE_KINDS) {
      const w = rl[kind];
      if (!w || !w.resetAt || w.resetAt > now) continue;
      const mark = `${k.id}|${kind}|${w.resetAt}`;
      if (!seenResets.has(mark)) {
        seenResets.add(mark);
        redraw = true;
      }
    }
  }
  if (redraw) {
    renderTokenTracker();
    return;
  }
  const line = sidebarCardField("reset");
  if (line) {
    const info = active ? nextResetInfo(active, now) : null;
    const cooling = active && (active.rateLimitResetAt > now || (info && info.kind === "cooldown"));
    if (!active) setText(line, "↻ Сброс: —");
    else if (!info) setText(line, "↻ Сброс: API не сообщает");
    else setText(line, `↻ ${info.source}: ${formatCountdown(info.at - now)}`);
    line.classList.toggle("text-amber-400", !!cooling);
  }
  if (tokenModalOpen()) renderResetBanner(now);
  updateCooldownSummary();
}

// --- the token dialog ----------------------------------------------------------------

function tokenModalOpen() {
  return !!(el.tokenModal && !el.tokenModal.classList.contains("hidden"));
}

function tokenModalSection(id) {
  let node = document.getElementById(id);
  if (!node && el.tmKeysList && el.tmKeysList.parentNode) {
    node = make("div", { id, class: "tm-section mt-3 text-sm" });
    el.tmKeysList.parentNode.insertBefore(node, el.tmKeysList);
  }
  return node;
}

function renderResetBanner(now) {
  const node = tokenModalSection("tmResetBanner");
  if (!node) return;
  const k = dialogKey(now);
  let parts;
  if (!k) parts = ["—", "—", "API не сообщает"];
  else {
    const info = nextResetInfo(k, now);
    const label = keyDisplayLabel(k);
    if (!info) parts = ["—", `${label} · ${L("API не сообщает", "not reported by the API")}`, L("время сброса неизвестно", "reset time unknown")];
    else {
      const prefix = state.tokenScope && state.tokenScope !== "all" ? "" : "ближайший · ";
      parts = [formatCountdown(info.at - now), `${prefix}${label} · ${info.source}`, `(в ${formatClock(info.at)})`];
    }
  }
  node.replaceChildren(...parts.map((t, i) => make(i === 0 ? "strong" : "span", { class: "mr-2" }, t)));
}

function rebuildScopeSelect() {
  const select = el.tmScopeSelect;
  if (!select) return;
  const keys = chatKeys();
  const signature = JSON.stringify(keys.map((k) => [k.id, k.label]));
  if (state.tokenScope !== "all" && !keys.some((k) => k.id === state.tokenScope)) state.tokenScope = "all";
  if (signature !== tmScopeSignature) {
    tmScopeSignature = signature;
    const options = [make("option", { value: "all" }, "Все сервисы — общая сводка")];
    for (const k of keys) {
      const name = providerName(k.provider);
      let text = k.label || name;
      if (isServiceKey(k)) text += " · голос";
      else if (!isLocalBridgeProvider(k.provider) && name !== text) text += ` · ${name}`;
      options.push(make("option", { value: k.id }, text));
    }
    select.replaceChildren(...options);
  }
  select.value = state.tokenScope || "all";
}

function russianKeys(n) {
  const m10 = n % 10;
  const m100 = n % 100;
  if (m10 === 1 && m100 !== 11) return "ключ";
  if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) return "ключа";
  return "ключей";
}

function quotaCard(title, value, note) {
  const card = make("div", { class: "tm-card" });
  card.append(make("div", { class: "text-xs opacity-60" }, title), make("div", { class: "font-semibold" }, value));
  if (note) card.append(make("div", { class: "text-xs opacity-60" }, note));
  return card;
}

function renderTokenModalContent() {
  if (typeof document === "undefined" || !el.tokenModal) return;
  const now = Date.now();
  rebuildScopeSelect();
  const scoped = scopedKeys();
  const active = getActiveKey();
  const focus = (state.tokenScope !== "all" && scoped[0]) || active || scoped[0] || null;

  const hint = tokenModalSection("tmScopeHint");
  if (hint) {
    let text =
      state.tokenScope !== "all" && scoped.length === 1
        ? `${L("Отдельный сервис", "Single service")} · ${providerName(scoped[0].provider)}`
        : L(`Сводка по ${scoped.length} ${scoped.length === 1 ? "сервису" : "сервисам"}`, `Summary of ${scoped.length} ${scoped.length === 1 ? "service" : "services"}`);
    if (active) text += ` · ${L("активный", "active")}: ${keyDisplayLabel(active)}`;
    if (state.activeModel) text += ` · ${L("модель", "model")}: ${state.activeModel}`;
    setText(hint, text);
  }

  const quota = tokenModalSection("tmQuotaBlock");
  if (quota) {
    const withQuota = scoped.filter((k) => keyHasRealQuota(k, now));
    if (!withQuota.length) {
      const notes = [
        make("div", { class: "opacity-70" }, "Провайдер не отдаёт реальную квоту по API — блок лимитов скрыт. Ниже остаются только оценка контекста и учтённые токены; остаток не выдумывается."),
      ];
      for (const k of scoped) if (k.balanceError) notes.push(make("div", { class: "text-amber-400" }, `${keyDisplayLabel(k)}: ${k.balanceError}`));
      quota.replaceChildren(...notes);
    } else if (focus) {
      const label = keyDisplayLabel(focus);
      const req = freshRateWindow(focus, "requests", now);
      const daily = validOpenRouterDaily(focus, now);
      let reqValue = "—";
      let reqNote = `${label} · провайдер не отдаёт остаток запросов`;
      if (req) {
        reqValue = rateWindowText("requests", req, now);
        reqNote = `${rateWindowLabel("requests", req, now)} · ${req.resetAt ? `сброс ${formatClock(req.resetAt)}` : "точное время сброса API не сообщает"} · обновлено ${formatClock(req.updatedAt)}`;
      } else if (daily) {
        reqValue = openRouterDailyText(focus, now);
        reqNote = `${label} · OpenRouter /key · сброс 00:00 UTC · обновлено ${formatClock(daily.updatedAt)}`;
      }
      const tok = tokenRateText(focus, now);
      const stats = requestWindowStats(focus, now);
      const prompt = scoped.reduce((s, k) => s + (Number(k.tokensUsedPrompt) || 0), 0);
      const completion = scoped.reduce((s, k) => s + (Number(k.tokensUsedCompletion) || 0), 0);
      const total = scoped.reduce((s, k) => s + (Number(k.tokensUsedTotal) || 0), 0);
      quota.replaceChildren(
        quotaCard("Лимит запросов", reqValue, reqNote),
        quotaCard("Лимит токенов", tok || "—", tok ? `${label} · обновлено ${formatClock(focus.rateLimits.updatedAt || now)}` : `${label} · провайдер не отдаёт остаток токенов`),
        quotaCard("Счётчик запросов", `${stats.minute}/мин`, `${stats.day} за 24 ч${stats.last ? ` · ${formatClock(stats.last)}` : ""}`),
        quotaCard("Учтено токенов", `${fmtTok(total)} tok`, `↑ ${fmtTok(prompt)} · ↓ ${fmtTok(completion)}`),
        make("div", { class: "text-xs opacity-60" }, "Цифры берутся только из реальных ответов API: заголовки x-ratelimit, retry-after и ключевой endpoint OpenRouter.")
      );
    }
  }

  const estimate = tokenModalSection("tmEstimate");
  if (estimate) {
    const est = estimatePendingPromptTokens();
    const limits = modelLimits(state.activeModel);
    const rows = [
      `${L("Контекст + система", "Context + system")}: ~${fmtTok(est.ctxTok)} tok`,
      `${L("Ввод + файлы", "Input + files")}: ~${fmtTok(est.inputTok)} tok`,
      `${L("Ожидаемый ответ", "Expected reply")}: ~${fmtTok(est.estOutTok)} tok`,
      `${L("Итого", "Total")}: ~${fmtTok(est.totalEst)} tok`,
    ].map((t) => make("div", {}, t));
    if (limits && limits.context) {
      const fits = est.totalEst <= limits.context;
      rows.push(make("div", { class: fits ? "text-emerald-400" : "text-rose-400" }, `${fmtTok(limits.context)} · ${fits ? "влезает" : "не влезает"}`));
      rows.push(make("span", { class: "badge" }, fits ? "Влезает в контекст" : "Превышает контекст"));
    } else {
      rows.push(make("div", {}, "неизвестен"), make("span", { class: "badge" }, "Контекст неизвестен"));
    }
    estimate.replaceChildren(...rows);
  }

  const summary = tokenModalSection("tmSummary");
  if (summary) {
    const all = chatKeys();
    const real = all.filter((k) => keyHasRealQuota(k, now)).length;
    const latest = all.reduce((m, k) => Math.max(m, k.lastResponseAt || 0, (k.openRouterDaily && k.openRouterDaily.updatedAt) || 0), 0);
    const counted = L(`${all.length} ${russianKeys(all.length)} · с реальными данными API: ${real}`, `${all.length} ${all.length === 1 ? "key" : "keys"} · with real API data: ${real}`);
    setText(summary, `${counted}${latest ? ` · ${L("обновлено", "updated")} ${formatClock(latest)}` : ""}`);
  }

  renderTokenKeysSection(now, focus);
  renderResetBanner(now);
}

function renderTokenKeysSection(now, focus) {
  const list = el.tmKeysList;
  if (!list) return;
  const keys = chatKeys();
  if (!keys.length) {
    list.replaceChildren(make("div", { class: "opacity-70" }, "Добавьте API-ключ — здесь появятся реальные лимиты из заголовков ответа и счётчик запросов."));
    return;
  }
  const withQuota = keys.filter((k) => keyHasRealQuota(k, now));
  list.classList.toggle("hidden", !withQuota.length);
  const active = getActiveKey();
  list.replaceChildren(
    ...withQuota.map((k) => {
      const card = make("div", { class: "tm-key-card" });
      const head = make("div", { class: "flex items-center gap-2" });
      head.append(make("strong", {}, keyDisplayLabel(k)));
      const req = freshRateWindow(k, "requests", now);
      const daily = validOpenRouterDaily(k, now);
      const tok = tokenRateText(k, now);
      if (active && k.id === active.id) head.append(make("span", { class: "badge" }, "Активный"));
      if (focus && k.id === focus.id) head.append(make("span", { class: "badge" }, "В фокусе"));
      if (isServiceKey(k)) head.append(make("span", { class: "badge" }, "голос"));
      if (req || daily || tok) head.append(make("span", { class: "badge" }, "API"));
      const scopeBtn = make("button", { type: "button", class: "btn btn-xs" }, state.tokenScope === k.id ? "Ко всем" : "Фокус");
      on(scopeBtn, "click", () => {
        state.tokenScope = state.tokenScope === k.id ? "all" : k.id;
        saveAll();
        renderTokenModalContent();
      });
      head.append(scopeBtn);
      if (k.provider === "openrouter") {
        const b = make("button", { type: "button", class: "btn btn-xs" }, "Обновить баланс");
        on(b, "click", () => syncOpenRouterBalance(k, false));
        head.append(b);
      } else if (k.provider === "deepseek") {
        const b = make("button", { type: "button", class: "btn btn-xs" }, "Проверить квоту");
        on(b, "click", () => syncDeepSeekBalance(k, false));
        head.append(b);
      }
      card.append(head);
      card.append(
        make(
          "div",
          { class: "text-xs opacity-60" },
          k.lastResponseAt ? `${providerName(k.provider)} · последний ответ ${formatClock(k.lastResponseAt)} · HTTP ${k.lastHttpStatus}` : `${providerName(k.provider)} · ответов API ещё не было`
        )
      );
      let reqNote = "провайдер не отдаёт лимит запросов";
      if (req) {
        if (req.source && req.source !== "x-ratelimit") reqNote = `источник: ${req.source}${req.resetAt ? ` · сброс ${formatClock(req.resetAt)}` : " · точный сброс не сообщается"}`;
        else reqNote = req.resetAt ? `${req.source}: через ${formatCountdown(req.resetAt - now)} (${formatClock(req.resetAt)})` : "сброс: API не сообщает";
      } else if (daily) {
        reqNote = `OpenRouter /key · сброс 00:00 UTC · обновлено ${formatClock(daily.updatedAt)}`;
      }
      const stats = requestWindowStats(k, now);
      card.append(
        quotaCard("Запросы (API)", rateWindowText("requests", req, now) || openRouterDailyText(k, now) || "—", reqNote),
        quotaCard("Токены (API)", tok || "—", tok ? `${(k.rateLimits.tokens && k.rateLimits.tokens.source) || "заголовки API"} · ${formatClock(k.rateLimits.updatedAt || now)}` : "провайдер не отдаёт остаток"),
        quotaCard("Счётчик запросов", `${stats.minute}/мин · ${stats.day}/24ч`, stats.last ? `последний ${formatClock(stats.last)}` : "запросов ещё не было")
      );
      if (req && Number(req.limit) > 0 && req.remaining !== null && req.remaining !== undefined) {
        const pct = Math.max(0, Math.min(100, (req.remaining / req.limit) * 100));
        const bar = make("div", { class: `tm-bar ${pct > 30 ? "bg-emerald-400" : pct > 10 ? "bg-amber-400" : "bg-rose-400"}` });
        bar.style.width = `${pct}%`;
        card.append(bar);
      }
      let balance = "";
      if (k.balanceText) balance = `квота ${k.balanceText} · ${formatClock(k.balanceUpdatedAt || now)}`;
      else if (Number.isFinite(k.creditsRemainingUsd)) balance = `баланс $${k.creditsRemainingUsd.toFixed(3)}`;
      const line = make("div", { class: "text-xs" }, `Учтено: ${fmtTok(k.tokensUsedTotal)} tok · ↑ ${fmtTok(k.tokensUsedPrompt)} / ↓ ${fmtTok(k.tokensUsedCompletion)}${balance ? ` · ${balance}` : ""}`);
      if (!balance && k.balanceError) line.append(make("span", { class: "text-amber-400" }, ` · проверка не удалась: ${k.balanceError}`));
      card.append(line);
      return card;
    })
  );
}

function openTokenModal() {
  renderTokenModalContent();
  showModalShell(el.tokenModal);
  for (const k of state.keys || []) {
    if (k && k.provider === "openrouter") syncOpenRouterBalance(k, true).catch(() => {});
    else if (k && k.provider === "deepseek") syncDeepSeekBalance(k, true).catch(() => {});
  }
}
function closeTokenModal() {
  hideModalShell(el.tokenModal);
}

function wireUsageViews() {
  on(el.tmScopeSelect, "change", () => {
    state.tokenScope = el.tmScopeSelect.value || "all";
    renderTokenModalContent();
  });
  on(el.promptInput, "input", () => renderTokenTracker());
  on(el.resetCooldownsBtn, "click", () => resetAllCooldowns());
  setInterval(() => {
    try {
      updateResetCountdowns();
    } catch {
      /* the next second draws again */
    }
  }, 1000);
}
if (typeof document !== "undefined") wireUsageViews();
