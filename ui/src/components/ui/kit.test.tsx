import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";

import { Button } from "./button";
import { CardContent } from "./card";
import { Progress } from "./progress";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "./tabs";

describe("Progress", () => {
  it.each([
    { value: 30, shift: "-70%", now: 30 },
    { value: 100, shift: "-0%", now: 100 },
    { value: 42.857142, shift: "-57.142858%", now: 43 },
    { value: 99.6, shift: "-0.4000000000000057%", now: 100 },
    { value: undefined, shift: "-100%", now: 0 },
    { value: null, shift: "-100%", now: 0 },
    { value: Number.NaN, shift: "-100%", now: 0 },
    { value: 140, shift: "-0%", now: 100 },
  ])("moves the indicator by (100 - $value)% of its width and tells $now%", ({ value, shift, now }) => {
    const html = renderToStaticMarkup(<Progress value={value} label="Upload progress" />);
    expect(html).toContain(`transform:translateX(${shift})`);
    expect(html).toContain(`aria-label="Upload progress"`);
    expect(html).toContain(`aria-valuenow="${now}" aria-valuetext="${now}%"`);
  });
});

describe("Tabs", () => {
  it("renders only the selected content", () => {
    const html = renderToStaticMarkup(
      <Tabs value="b" onValueChange={() => {}}>
        <TabsList>
          <TabsTrigger value="a">A</TabsTrigger>
          <TabsTrigger value="b">B</TabsTrigger>
        </TabsList>
        <TabsContent value="a">first panel</TabsContent>
        <TabsContent value="b">second panel</TabsContent>
      </Tabs>,
    );
    expect(html).toContain("second panel");
    expect(html).not.toContain("first panel");
    expect(html).toMatch(/aria-selected="true"[^>]*data-state="active"[^>]*>B</);
  });
});

describe("Button and Card", () => {
  it("lets a caller's classes override the defaults of the same kind", () => {
    const html = renderToStaticMarkup(
      <Button variant="glow" size="sm" className="px-8">
        Go
      </Button>,
    );
    expect(html).toContain("px-8");
    expect(html).not.toMatch(/\bpx-3\b/);
    expect(html).toContain('type="button"');
    expect(renderToStaticMarkup(<CardContent className="p-2" />)).toBe('<div class="p-2"></div>');
  });
});
