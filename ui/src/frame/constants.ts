// The program's own version, as the sidebar and the "App Started" event name it.
export const appVersion = "0.1.8";
