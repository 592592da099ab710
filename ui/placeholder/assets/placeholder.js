// The placeholder page of the desktop program, until the real page is built: it shows
// that the page loads from the program, calls the program through window.__ov, and
// gives the desktop tests a few buttons.
const root = document.getElementById("root");

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, attrs || {});
  for (const child of children) node.append(child);
  return node;
}

const output = el("pre", { id: "output" });
function show(label, value) {
  output.textContent = `${label}: ${typeof value === "string" ? value : JSON.stringify(value)}\n` + output.textContent;
}

async function run(label, action) {
  try {
    show(label, await action());
  } catch (error) {
    show(`${label} failed`, String(error));
  }
}

let unlisten = null;
const buttons = [
  ["greet", () => window.__ov.invoke("greet", { name: "Orvane" })],
  ["downloads", () => window.__ov.path.downloadDir()],
  ["choose-folder", () => window.__ov.dialog.open({ directory: true, title: "Choose a folder" })],
  ["listen", async () => {
    if (!unlisten) unlisten = await window.__ov.listen("download-progress", (e) => show("event", e.payload));
    return "listening";
  }],
  ["unlisten", async () => {
    if (unlisten) unlisten();
    unlisten = null;
    return "not listening";
  }],
  ["check-updates", () => window.__ov.updater.check()],
];

root.append(
  el("aside", {},
    el("img", { src: "/assets/logo.png", alt: "Orvane" }),
    el("h1", {}, "Orvane"),
    el("p", {}, "Baydock 0.1.8")),
  el("main", {},
    el("div", { className: "card" },
      el("h2", {}, "Orvane Baydock"),
      el("p", {}, window.__ov ? "The program is connected." : "The program's bridge is missing."),
      ...buttons.map(([id, action]) => el("button", { id, onclick: () => run(id, action) }, id)),
      output)));

// The tests wait for this mark: the page has rendered.
requestAnimationFrame(() => {
  document.documentElement.dataset.ovReady = "1";
});
