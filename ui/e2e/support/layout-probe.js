// What of the page as drawn runs out of its box: text wider than the element that holds
// it, text taller than a box that does not scroll, anything past the window's edge.
// One plain function expression, evaluated as it stands in Chromium (the browser tests)
// and in the program's own WebKit (tests/shell, through WebDriver), so both engines are
// held to the same rule. Given a language code it first switches the page to it through
// the sidebar, as a person would, and waits until the page has settled. It resolves to
// one line per problem, naming the element.
(async function layoutProblems(language) {
  // A task later: what the change scheduled has run. Layout is measured on demand, so no
  // frame needs to be drawn first.
  const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
  if (language) {
    const select = document.querySelector("[data-sidebar-language]");
    let changed = true;
    const observer = new MutationObserver(() => (changed = true));
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    // React reads the value through the element's own setter.
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, language);
    select.dispatchEvent(new Event("change", { bubbles: true }));
    // Settled: the language taken, then a task in which nothing changed.
    for (let i = 0; i < 200 && (changed || document.documentElement.lang !== language); i++) {
      changed = false;
      await tick();
    }
    observer.disconnect();
    if (document.documentElement.lang !== language) return [`the page did not switch to ${language}`];
  }
  await document.fonts.ready;
  const slack = 1; // sub-pixel rounding
  const width = document.documentElement.clientWidth;
  const height = document.documentElement.clientHeight;
  const problems = []; // [element, text]
  const pageProblems = [];

  const rightToLeftLanguages = ["ar", "fa", "he", "ur", "ps", "yi"];
  const rightToLeftLetter = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF]/;
  const pageLanguage = document.documentElement.lang.split("-")[0];
  const direction = rightToLeftLanguages.includes(pageLanguage) ? "rtl" : "ltr";
  if (document.documentElement.dir !== direction || getComputedStyle(document.documentElement).direction !== direction)
    pageProblems.push(`the page runs ${document.documentElement.dir || "without a direction"}, not ${direction}, in ${pageLanguage}`);
  const sidebar = document.querySelector("aside")?.getBoundingClientRect();
  if (sidebar && (direction === "rtl" ? Math.abs(sidebar.right - width) > slack : Math.abs(sidebar.left) > slack))
    pageProblems.push(`the sidebar spans x ${Math.round(sidebar.left)}..${Math.round(sidebar.right)}, not at the ${direction === "rtl" ? "right" : "left"} of the window`);
  // The text an element holds itself, not its children's.
  const ownText = (el) =>
    el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement
      ? el.value
      : [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join("").trim();

  const name = (el) => {
    const data = [...el.attributes]
      .filter((a) => a.name.startsWith("data-") || a.name === "id" || a.name === "role")
      .map((a) => (a.value ? `${a.name}=${a.value}` : a.name));
    const text = (el.innerText || "").replace(/\s+/g, " ").trim().slice(0, 70);
    return `<${el.tagName.toLowerCase()}${data.length ? " " + data.join(" ") : ""}> "${text}"`;
  };
  const scrolls = (overflow) => overflow === "auto" || overflow === "scroll";

  // Form fields scroll their own value; what they hold is not laid out as text.
  const fields = "input, select, textarea, option";
  // Whether an element lies inside a box that scrolls vertically, known from its parent,
  // which document order brings first.
  const scrolled = new Map([[document.body, false]]);
  // Text for screen readers only (clipped to nothing) is not drawn: neither it nor what
  // it holds is measured.
  const unseen = new Set();
  for (const el of document.body.querySelectorAll("*")) {
    const style = getComputedStyle(el);
    const parent = el.parentElement;
    if (unseen.has(parent) || style.clipPath === "inset(50%)") {
      unseen.add(el);
      continue;
    }
    const inside = scrolled.get(parent) ?? false;
    scrolled.set(el, inside || scrolls(style.overflowY));
    const text = ownText(el);
    if (text !== "" && style.fontFamily.includes("monospace") && !rightToLeftLetter.test(text) && style.direction !== "ltr")
      problems.push([el, `${name(el)} runs ${style.direction}, but holds left-to-right text`]);
    if (direction === "rtl" && text !== "" && style.direction === "rtl" && (style.textAlign === "left" || style.textAlign === "right"))
      problems.push([el, `${name(el)} is aligned ${style.textAlign} in right-to-left text`]);
    if (direction === "rtl" && el.matches("svg.lucide-play, [role=progressbar]") && !/^-1\b/.test(style.scale)) {
      const what = el instanceof SVGElement ? `the play icon of ${name(el.parentElement)}` : name(el);
      problems.push([el, `${what} is not turned in right-to-left text (scale ${style.scale})`]);
    }
    if (!(el instanceof HTMLElement) || el.matches(fields) || el.closest(fields)) continue;
    if (style.display === "none" || style.display === "contents" || style.visibility === "hidden") continue;
    const box = el.getBoundingClientRect();
    if (box.width === 0 && box.height === 0) continue;

    // A box with nothing in it (a progress bar's moving part) may slide out of sight.
    const empty = el.childElementCount === 0 && el.textContent.trim() === "";
    if (!empty && (box.left < -slack || box.right > width + slack))
      problems.push([el, `${name(el)} spans x ${Math.round(box.left)}..${Math.round(box.right)}, outside the window's 0..${width}`]);
    // Inline boxes have no scroll size of their own; their block's tells. A text cut on
    // purpose with an ellipsis (a part's name, its whole name in the title) is not one
    // that ran out.
    const cut = style.textOverflow === "ellipsis" && style.overflowX === "hidden";
    if (style.display !== "inline") {
      if (!cut && el.scrollWidth > el.clientWidth + slack)
        problems.push([el, `${name(el)} holds ${el.scrollWidth}px of content in ${el.clientWidth}px of width`]);
      if (!scrolls(style.overflowY) && el.scrollHeight > el.clientHeight + slack)
        problems.push([el, `${name(el)} holds ${el.scrollHeight}px of content in ${el.clientHeight}px of height`]);
    }
    // Outside every scrolling box (the dialogs, the toast, the sidebar) nothing may end
    // below or above the window.
    if (!inside && !empty && (box.top < -slack || box.bottom > height + slack))
      problems.push([el, `${name(el)} spans y ${Math.round(box.top)}..${Math.round(box.bottom)}, outside the window's 0..${height}`]);
  }
  // A box that runs over runs its ancestors over too: only the innermost is named.
  return pageProblems.concat(
    problems.filter(([el]) => !problems.some(([other]) => other !== el && el.contains(other))).map(([, text]) => text),
  );
})
