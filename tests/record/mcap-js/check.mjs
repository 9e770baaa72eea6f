// Reads an MCAP file with @mcap/core, a reader that is not the project's
// own, and prints every message as one line:
//   TOPIC <tab> SCHEMA <tab> SEQUENCE <tab> LOG_TIME <tab> PUBLISH_TIME <tab> HEX
// in log-time order, after checking that the indexed reader (through the
// summary and the chunk indexes) and the stream reader (record by record,
// with every CRC checked) agree on them. Exit status 1 on any difference
// or error.
//   node check.mjs FILE
import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import { decompress as zstdDecompress } from "fzstd";
import lz4 from "lz4js";
import { open, readFile } from "node:fs/promises";

const decompressHandlers = {
  zstd: (buffer, size) => zstdDecompress(buffer, new Uint8Array(Number(size))),
  lz4: (buffer, size) => Uint8Array.from(lz4.decompress(buffer, Number(size))),
};

function hex(bytes) {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString("hex");
}

async function indexed(path) {
  const handle = await open(path, "r");
  const readable = {
    size: async () => BigInt((await handle.stat()).size),
    read: async (offset, length) => {
      const buf = Buffer.alloc(Number(length));
      await handle.read(buf, 0, Number(length), Number(offset));
      return new Uint8Array(buf.buffer, buf.byteOffset, buf.byteLength);
    },
  };
  const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  const lines = [];
  for await (const m of reader.readMessages({ validateCrcs: true })) {
    const channel = reader.channelsById.get(m.channelId);
    const schema = channel.schemaId ? reader.schemasById.get(channel.schemaId) : undefined;
    lines.push([channel.topic, schema ? schema.name : "", m.sequence, m.logTime,
      m.publishTime, hex(m.data)].join("\t"));
  }
  const stats = reader.statistics;
  await handle.close();
  return { lines, count: stats ? stats.messageCount : undefined };
}

async function stream(path) {
  const reader = new McapStreamReader({ decompressHandlers, validateCrcs: true });
  reader.append(new Uint8Array(await readFile(path)));
  const channels = new Map();
  const schemas = new Map();
  const lines = [];
  let footer = false;
  for (let r; (r = reader.nextRecord()); ) {
    if (r.type === "Schema") schemas.set(r.id, r);
    else if (r.type === "Channel") channels.set(r.id, r);
    else if (r.type === "Footer") footer = true;
    else if (r.type === "Message") {
      const channel = channels.get(r.channelId);
      const schema = channel.schemaId ? schemas.get(channel.schemaId) : undefined;
      lines.push([channel.topic, schema ? schema.name : "", r.sequence, r.logTime,
        r.publishTime, hex(r.data)].join("\t"));
    }
  }
  if (!footer || !reader.done()) throw new Error("the stream reader did not reach the footer");
  return lines;
}

const path = process.argv[2];
try {
  const a = await indexed(path);
  const b = await stream(path);
  if (a.count !== undefined && a.count !== BigInt(a.lines.length))
    throw new Error(`the statistics say ${a.count} messages, the indexed reader found ${a.lines.length}`);
  // The stream reader goes in file order, the indexed one in log-time
  // order: compare them sorted the same way.
  const order = (x, y) => {
    const tx = BigInt(x.split("\t")[3]);
    const ty = BigInt(y.split("\t")[3]);
    return tx < ty ? -1 : tx > ty ? 1 : (x < y ? -1 : x > y ? 1 : 0);
  };
  const sorted = [...b].sort(order);
  const sortedA = [...a.lines].sort(order);
  if (sortedA.length !== sorted.length || sortedA.some((l, i) => l !== sorted[i]))
    throw new Error(`the indexed reader (${a.lines.length} messages) and the stream reader (${b.length}) disagree`);
  process.stdout.write(sortedA.map((l) => l + "\n").join(""));
} catch (e) {
  process.stderr.write(`check.mjs: ${path}: ${e.message}\n`);
  process.exit(1);
}
