// A TCP relay on 127.0.0.1 in front of a real server, which can stop passing the
// client's bytes on after a given number of them: an upload that stalls mid-way for as
// long as a test needs, with a real server behind it; or a server that was away (nothing
// listened on the port) and comes back.
import { createServer, connect, type Server, type Socket } from "node:net";
import type { AddressInfo } from "node:net";

export class Relay {
  private server: Server;
  private sockets = new Set<Socket>();
  private held: Socket[] = [];
  private holdAfter = Infinity;
  private forwarded = 0;
  port = 0;

  private constructor(targetPort: number) {
    this.server = createServer((client) => {
      const upstream = connect(targetPort, "127.0.0.1");
      for (const s of [client, upstream]) {
        this.sockets.add(s);
        s.on("close", () => this.sockets.delete(s));
        s.on("error", () => {});
      }
      client.on("close", () => upstream.destroy());
      upstream.on("close", () => client.destroy());
      upstream.on("data", (data) => client.write(data));
      client.on("data", (data) => {
        upstream.write(data);
        this.forwarded += data.length;
        // No more reading: the client's writes back up into its socket and it waits.
        if (this.forwarded >= this.holdAfter) {
          client.pause();
          this.held.push(client);
        }
      });
    });
  }

  // Listens on `port` (a free one when 0): a server that was away comes back where the
  // page looks for it.
  static async start(targetPort: number, port = 0): Promise<Relay> {
    const relay = new Relay(targetPort);
    await new Promise<void>((resolve, reject) => {
      relay.server.once("error", reject);
      relay.server.listen(port, "127.0.0.1", () => resolve());
    });
    relay.port = (relay.server.address() as AddressInfo).port;
    return relay;
  }

  // Stops passing the client's bytes on once `bytes` more of them have gone through.
  hold(bytes: number): void {
    this.holdAfter = this.forwarded + bytes;
  }

  get holding(): boolean {
    return this.held.length > 0;
  }

  release(): void {
    this.holdAfter = Infinity;
    for (const client of this.held.splice(0)) client.resume();
  }

  async close(): Promise<void> {
    for (const s of this.sockets) s.destroy();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }
}
