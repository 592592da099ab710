// The build settings that the page carries: where opted-in analytics go, read from the
// environment of the build (CMake passes its cache variables BAYDOCK_ANALYTICS_HOST and
// BAYDOCK_ANALYTICS_KEY). A bad host stops the build instead of shipping a page that
// posts somewhere unintended.

export interface PageSettings {
  analyticsEndpoint: string;
  analyticsKey: string;
}

const loopbackHosts = /^(localhost|127(?:\.\d{1,3}){3}|\[::1\])$/;

// The host is an origin: a scheme, a host and an optional port, nothing else. Plain http is
// taken only for a loopback host (the tests' capture server); events leave the machine
// over HTTPS only.
export function analyticsEndpoint(host: string): string {
  const text = host.trim();
  if (text === "") throw new Error("BAYDOCK_ANALYTICS_HOST is empty: give an origin such as https://analytics.example.com");
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw new Error(`BAYDOCK_ANALYTICS_HOST is not a URL: ${text}`);
  }
  if (url.username || url.password || url.search || url.hash || (url.pathname !== "/" && url.pathname !== "")) {
    throw new Error(`BAYDOCK_ANALYTICS_HOST must be an origin without path, query or credentials: ${text}`);
  }
  if (url.protocol !== "https:" && !(url.protocol === "http:" && loopbackHosts.test(url.hostname))) {
    throw new Error(`BAYDOCK_ANALYTICS_HOST must use https (plain http only for a loopback host): ${text}`);
  }
  return `${url.origin}/capture/`;
}

export function pageSettings(env: Record<string, string | undefined>): PageSettings {
  return {
    analyticsEndpoint: analyticsEndpoint(env.BAYDOCK_ANALYTICS_HOST ?? "https://analytics.orvane.example"),
    analyticsKey: env.BAYDOCK_ANALYTICS_KEY ?? "",
  };
}
