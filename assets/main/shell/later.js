// Functions whose behaviour the chat, keys, providers, subscriptions and agent
// features supply. The shell calls them at fixed points (boot, periodic jobs,
// redraws); here they keep the page consistent until those features fill them.

const MODES = [
  { id: "agent", label: "Agent" },
  { id: "plan", label: "Plan" },
  { id: "ask", label: "Ask" },
];

function asyncNoop() {
  return Promise.resolve(null);
}
// Keys, models and providers.
const subscriptionModelName = (m) => m;

