// The NATS side of bench/brokers.sh, on the npm `nats` client:
//   node nats-client.js setup PORT          creates the file-backed stream BENCH on bench.>
//   node nats-client.js lane PORT SUBJECT [--on-signal]
//                                           publishes each line of standard input to
//                                           SUBJECT, awaiting its PubAck before the next;
//                                           with --on-signal it connects, prints "ready"
//                                           and waits for SIGUSR1 before the first
//   node nats-client.js count PORT          prints how many messages BENCH holds, then
//                                           empties it for the next run
"use strict";
const { connect, StorageType, StringCodec } = require("nats");

async function readLines() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  const text = Buffer.concat(chunks).toString("utf8");
  return text.split("\n").filter((line) => line.length > 0);
}

async function main() {
  const [mode, port, subject, onSignal] = process.argv.slice(2);
  if (
    !["setup", "lane", "count"].includes(mode) ||
    !port ||
    (mode === "lane" && (!subject || ![undefined, "--on-signal"].includes(onSignal)))
  ) {
    throw new Error("usage: nats-client.js setup|count PORT, or lane PORT SUBJECT [--on-signal]");
  }
  const signalled = onSignal ? new Promise((resolve) => process.once("SIGUSR1", resolve)) : null;
  // The lines come from a file: reading them all first costs next to nothing.
  const lines = mode === "lane" ? await readLines() : [];
  const nc = await connect({ servers: `127.0.0.1:${port}` });
  try {
    if (mode === "setup") {
      const jsm = await nc.jetstreamManager();
      await jsm.streams.add({ name: "BENCH", subjects: ["bench.>"], storage: StorageType.File });
    } else if (mode === "count") {
      const jsm = await nc.jetstreamManager();
      const info = await jsm.streams.info("BENCH");
      console.log(info.state.messages);
      await jsm.streams.purge("BENCH");
    } else {
      const js = nc.jetstream();
      const sc = StringCodec();
      if (signalled) {
        console.log("ready");
        await signalled;
      }
      for (const line of lines) {
        // Resolves once the server has stored the message in the stream
        // (and rejects on an error reply or no reply).
        await js.publish(subject, sc.encode(line));
      }
    }
  } finally {
    await nc.close();
  }
}

main().catch((err) => {
  console.error(`nats-client: ${err && err.message ? err.message : err}`);
  process.exit(1);
});
