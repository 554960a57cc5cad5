// The official QuestDB Node.js client (@questdb/nodejs-client) writing the
// rows a collection pass wrote, for bench/run's store scenario.
//
//   node bench/store_client.js MODULES_DIR BODY_FILE URL USER PASSWORD END_FILE
//
// Reads BODY_FILE, the line-protocol text the collector sent in one pass, and
// turns every line back into its table, columns (integer, float, string and
// timestamp fields, each with the kind the collector gave it) and designated
// time; that happens before the clock starts. The column `timestamp` gets
// this run's instant, as each of the collector's runs gives it its own. Then, timed, does the same work
// as the collector's store phase: one listing of the table's columns on
// URL/exec, then every row through the client's Sender (its defaults: the
// protocol version the server offers, a flush every 75,000 rows or second),
// one last flush and close. Writes the wall-clock end of that close
// (nanoseconds since the epoch) to END_FILE, and prints
//   seconds=S rows=N columns=C protocol=P
// MODULES_DIR is the node_modules folder the client was installed into.
"use strict";

const fs = require("node:fs");
const path = require("node:path");

function fail(message) {
  process.stderr.write(`store_client: ${message}\n`);
  process.exit(1);
}

const [modulesDir, bodyFile, url, user, password, endFile] = process.argv.slice(2);
if (!endFile) {
  fail("usage: store_client.js MODULES_DIR BODY_FILE URL USER PASSWORD END_FILE");
}
const { Sender } = require(path.join(modulesDir, "@questdb/nodejs-client"));

const INT = 0;
const FLOAT = 1;
const STRING = 2;
const TIMESTAMP = 3;

// One line: `table name=value,... designated\n`. The collector escapes a
// string field's '"', '\\', '\n' and '\r' with a backslash before it; its
// table and column names need no escaping.
function parseBody(text) {
  const rows = [];
  let at = 0;
  while (at < text.length) {
    const space = text.indexOf(" ", at);
    const table = text.slice(at, space);
    at = space + 1;
    const columns = [];
    let end = false;
    while (!end) {
      const eq = text.indexOf("=", at);
      const name = text.slice(at, eq);
      at = eq + 1;
      let kind;
      let value;
      if (text[at] === '"') {
        let s = "";
        let from = at + 1;
        let i = from;
        for (;;) {
          const c = text.charCodeAt(i);
          if (c === 0x5c) {
            s += text.slice(from, i) + text[i + 1];
            i += 2;
            from = i;
          } else if (c === 0x22) {
            s += text.slice(from, i);
            at = i + 1;
            break;
          } else if (Number.isNaN(c)) {
            fail("a string field without its closing quote");
          } else {
            ++i;
          }
        }
        kind = STRING;
        value = s;
      } else {
        let stop = at;
        while (text[stop] !== "," && text[stop] !== " " && text[stop] !== "\n") {
          ++stop;
        }
        const word = text.slice(at, stop);
        at = stop;
        const suffix = word[word.length - 1];
        if (suffix === "i") {
          kind = INT;
          value = Number(word.slice(0, -1));
        } else if (suffix === "t") {
          kind = TIMESTAMP;
          value = BigInt(word.slice(0, -1));
        } else {
          kind = FLOAT;
          value = Number(word);
        }
      }
      columns.push([name, kind, value]);
      const next = text[at];
      ++at;
      end = next !== ",";
      if (next === "\n") {
        fail(`a line without its designated time at byte ${at}`);
      }
    }
    const newline = text.indexOf("\n", at);
    rows.push({ table, columns, designated: BigInt(text.slice(at, newline)) });
    at = newline + 1;
  }
  return rows;
}

async function main() {
  const rows = parseBody(fs.readFileSync(bodyFile, "utf8"));
  if (rows.length === 0) {
    fail(`no rows in ${bodyFile}`);
  }
  const { hostname, port } = new URL(url);
  const authorization = "Basic " + Buffer.from(`${user}:${password}`).toString("base64");

  const start = performance.now();
  // The column `timestamp` holds the run's instant, as the collector's does:
  // every run changes every row, and the server rewrites what it keeps.
  const runInstant = BigInt(Date.now()) * 1000n;
  const listing = await fetch(
    `${url}/exec?query=${encodeURIComponent(`SHOW COLUMNS FROM ${rows[0].table}`)}`,
    { headers: { Authorization: authorization } },
  );
  const columns = (await listing.json()).dataset;
  if (listing.status !== 200 || !Array.isArray(columns)) {
    fail(`the listing answered HTTP ${listing.status}`);
  }
  const sender = await Sender.fromConfig(
    `http::addr=${hostname}:${port || 9000};username=${user};password=${password};`,
  );
  for (const row of rows) {
    sender.table(row.table);
    for (const [name, kind, value] of row.columns) {
      switch (kind) {
        case INT:
          sender.intColumn(name, value);
          break;
        case FLOAT:
          sender.floatColumn(name, value);
          break;
        case STRING:
          sender.stringColumn(name, value);
          break;
        default:
          sender.timestampColumn(name, name === "timestamp" ? runInstant : value, "us");
      }
    }
    await sender.at(row.designated, "ns");
  }
  await sender.flush();
  const protocol = sender.buffer.constructor.name.replace(/^SenderBuffer/, "");
  await sender.close();
  const seconds = (performance.now() - start) / 1000;
  const endNs = BigInt(Math.round((performance.timeOrigin + performance.now()) * 1000)) * 1000n;
  fs.writeFileSync(endFile, `${endNs}\n`);
  process.stdout.write(
    `seconds=${seconds.toFixed(4)} rows=${rows.length} columns=${columns.length} protocol=${protocol}\n`,
  );
}

main().catch((error) => fail(error.stack || String(error)));
