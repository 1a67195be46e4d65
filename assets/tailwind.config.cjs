// The generated stylesheet holds exactly the utility classes the page's
// sources use.
const path = require("node:path");
module.exports = {
  content: [
    path.join(__dirname, "main/**/*.{html,js}"),
    path.join(__dirname, "*.{html,js}"),
  ],
  theme: { extend: {} },
  plugins: [],
};
