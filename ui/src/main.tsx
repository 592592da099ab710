// Boot: the translation layer first, then the page.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { App } from "./App";
import { setupTranslations } from "./i18n";
import "./index.css";

setupTranslations();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
