'use strict';
// A relay service for the transport tests, built on the `ws` package: the
// WebSocket side over TLS on loopback. It reads each connection's first text
// message as the hello, judges signed hellos on its own (Ed25519 from node's
// crypto), joins a host and a deck that name the same room, forwards binary
// messages between them and tells one side when the other leaves. A joined
// pair stays together: a host that registers again in the room while its
// earlier connection serves a deck waits for the next deck.
//
// Usage: node relay-server.js --cert FILE --key FILE --prefix LABEL
// stdout: one JSON object per line ({"type":"listening","port":N} first).
// stdin: one JSON command per line (see `commands`); each is answered with
// {"type":"ack","id":...} once done.

const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const prefix = args.prefix;
const maximumClockSkew = 300;

function emit(object) {
  process.stdout.write(JSON.stringify(object) + '\n');
}

function decodeBase64(text, length) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) return null;
  const bytes = Buffer.from(text, 'base64');
  return bytes.length === length ? bytes : null;
}

function fingerprint(bytes) {
  return crypto.createHash('sha256').update(bytes).digest().subarray(0, 8).toString('hex');
}

function verdictOf(hello, now) {
  const present = ['pubkey', 'ts', 'sig'].filter((k) => Object.prototype.hasOwnProperty.call(hello, k));
  if (present.length === 0) return 'unsigned';
  if (present.length !== 3) return 'malformed';
  if (typeof hello.room !== 'string') return 'malformed';
  if (hello.role !== 'host' && hello.role !== 'deck') return 'malformed';
  const pub = decodeBase64(hello.pubkey, 32);
  const sig = decodeBase64(hello.sig, 64);
  if (!pub || !sig) return 'malformed';
  if (typeof hello.ts !== 'number' || hello.ts < 0 || !Number.isInteger(hello.ts)) return 'malformed';
  let key;
  try {
    key = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: pub.toString('base64url') }, format: 'jwk' });
  } catch (e) {
    return 'malformed';
  }
  if (fingerprint(pub) !== hello.room) return 'roomMismatch';
  const text = Buffer.from(`${prefix}|${hello.room}|${hello.role}|${hello.ts}`, 'utf8');
  if (!crypto.verify(null, text, key, sig)) return 'badSignature';
  return Math.abs(now - hello.ts) <= maximumClockSkew ? 'signed' : 'clockSkew';
}

// room -> { waiting: { host, deck }, latest: { host, deck } }: the connection of
// each role that waits for a partner, and the newest of each role (commands).
const rooms = new Map();
let rejectNext = null;

function other(role) {
  return role === 'host' ? 'deck' : 'host';
}

function find(roomName, role) {
  const room = rooms.get(roomName);
  return room ? room.latest[role] : undefined;
}

const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) });
const wss = new WebSocketServer({ server, path: '/relay', maxPayload: 512 * 1024 * 1024 });

wss.on('connection', (ws) => {
  const client = { ws, room: null, role: null, peer: null };
  ws.on('message', (data, isBinary) => {
    if (client.room === null) {
      if (isBinary) return ws.close(1008, 'hello first');
      let hello;
      try {
        hello = JSON.parse(data.toString('utf8'));
      } catch (e) {
        return ws.close(1008, 'bad hello');
      }
      if (typeof hello !== 'object' || hello === null) return ws.close(1008, 'bad hello');
      const now = Math.floor(Date.now() / 1000);
      const verdict = verdictOf(hello, now);
      emit({ type: 'hello', hello, verdict });
      if (rejectNext) {
        ws.send(JSON.stringify(rejectNext));
        rejectNext = null;
        return;
      }
      if (verdict !== 'unsigned' && verdict !== 'signed') {
        return ws.send(JSON.stringify({ event: 'error', code: verdict, message: 'hello refused', now }));
      }
      client.room = String(hello.room);
      client.role = hello.role;
      if (!rooms.has(client.room)) rooms.set(client.room, { waiting: {}, latest: {} });
      const room = rooms.get(client.room);
      room.latest[client.role] = client;
      const partner = room.waiting[other(client.role)];
      if (partner) {
        room.waiting[other(client.role)] = null;
        client.peer = partner;
        partner.peer = client;
        partner.ws.send(JSON.stringify({ event: 'connected' }));
        ws.send(JSON.stringify({ event: 'connected' }));
      } else {
        room.waiting[client.role] = client;
      }
      emit({ type: 'joined', room: client.room, role: client.role, paired: Boolean(partner) });
      return;
    }
    if (!isBinary) return;
    emit({ type: 'binary', role: client.role, size: data.length });
    if (client.peer) client.peer.ws.send(data, { binary: true });
  });
  ws.on('close', (code) => {
    emit({ type: 'closed', room: client.room, role: client.role, code });
    if (client.room === null) return;
    const room = rooms.get(client.room);
    if (room.waiting[client.role] === client) room.waiting[client.role] = null;
    if (room.latest[client.role] === client) room.latest[client.role] = null;
    // A waiting connection that a newer one of the same role has replaced leaves quietly.
    const peer = client.peer;
    if (!peer) return;
    client.peer = null;
    peer.peer = null;
    peer.ws.send(JSON.stringify({ event: 'peer-gone' }));
  });
  ws.on('error', () => {});
});

const commands = {
  // The next hello is answered with this event instead of being judged.
  'reject-next': (c, done) => {
    rejectNext = c.event;
    done();
  },
  text: (c, done) => find(c.room, c.role).ws.send(c.text, done),
  binary: (c, done) => {
    const bytes = Buffer.alloc(c.size);
    for (let i = 0; i < c.size; i++) bytes[i] = i & 0xff;
    find(c.room, c.role).ws.send(bytes, { binary: true }, done);
  },
  // `count` binary messages of `size` bytes, queued at once: acknowledged as
  // soon as they are queued, not when they have gone out.
  flood: (c, done) => {
    const ws = find(c.room, c.role).ws;
    const bytes = Buffer.alloc(c.size, 0x5a);
    for (let i = 0; i < c.count; i++) ws.send(bytes, { binary: true });
    done();
  },
  kick: (c, done) => {
    find(c.room, c.role).ws.terminate();
    done();
  },
};

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const command = JSON.parse(line);
  commands[command.cmd](command, (error) => emit({ type: 'ack', id: command.id, error: error ? String(error) : null }));
});
process.stdin.on('end', () => process.exit(0));

server.listen(0, '127.0.0.1', () => emit({ type: 'listening', port: server.address().port }));
