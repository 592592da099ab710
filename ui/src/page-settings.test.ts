import { describe, expect, it } from "vitest";

import { analyticsEndpoint, pageSettings } from "../page-settings";

describe("analytics host setting", () => {
  it.each([
    ["https://analytics.orvane.example", "https://analytics.orvane.example/capture/"],
    ["https://eu.analytics.example:8443/", "https://eu.analytics.example:8443/capture/"],
    ["http://127.0.0.1:41234", "http://127.0.0.1:41234/capture/"],
    ["http://localhost:9", "http://localhost:9/capture/"],
  ])("%s posts to %s", (host, endpoint) => {
    expect(analyticsEndpoint(host)).toBe(endpoint);
  });

  it.each([
    ["", /is empty/],
    ["analytics.example", /not a URL/],
    ["https://analytics.example/capture/", /origin without path/],
    ["https://user:secret@analytics.example", /origin without path, query or credentials/],
    ["http://analytics.example", /must use https/],
    ["http://192.168.1.5", /must use https/],
    ["ftp://analytics.example", /must use https/],
  ])("refuses %j", (host, message) => {
    expect(() => analyticsEndpoint(host)).toThrow(message);
  });

  it("defaults to the maker's example host and an empty key", () => {
    expect(pageSettings({})).toEqual({ analyticsEndpoint: "https://analytics.orvane.example/capture/", analyticsKey: "" });
  });
});
