// A stand-in for the analytics service on 127.0.0.1: records every body posted to
// "/capture/" and answers the browser's CORS preflight as the real service does.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";

export interface CapturedRequest {
  path: string;
  contentType: string | undefined;
  text: string;
}

export interface CaptureServer {
  origin: string;
  close(): Promise<void>;
}

export async function startCaptureServer(onRequest: (request: CapturedRequest) => void): Promise<CaptureServer> {
  const server: Server = createServer((req, res) => {
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.setHeader("Access-Control-Allow-Headers", "Content-Type");
    res.setHeader("Access-Control-Allow-Methods", "POST, OPTIONS");
    if (req.method === "OPTIONS") {
      res.writeHead(204).end();
      return;
    }
    const chunks: Buffer[] = [];
    req.on("data", (chunk: Buffer) => chunks.push(chunk));
    req.on("end", () => {
      onRequest({
        path: req.url ?? "",
        contentType: req.headers["content-type"],
        text: Buffer.concat(chunks).toString("utf8"),
      });
      res.writeHead(200, { "Content-Type": "application/json" }).end('{"status":1}');
    });
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve());
  });
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
