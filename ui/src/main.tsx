// Boot: the translation layer, the preferences seeded and the stored language switched
// to, then the page. The language is settled before the first render, so a system
// language the page does not start in never flashes on screen.
import { createRoot } from "react-dom/client";

import { App } from "./App";
import { setupTranslations } from "./i18n";
import { pageStore, readPreferences, seedPreferences } from "./lib/storage";
import "./index.css";

const i18n = setupTranslations();
seedPreferences(pageStore(), i18n.language);
void i18n.changeLanguage(readPreferences(pageStore()).language);

createRoot(document.getElementById("root")!).render(<App />);
