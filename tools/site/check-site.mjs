// Loads the pages of a built site in headless Chromium and fails when one does
// not render, when a local link or image is broken, on a console error or an
// uncaught exception, and on any request that would leave this machine.
//
//   node check-site.mjs SITE_DIR SHOTS_DIR
//
// The site is served over HTTP on 127.0.0.1 by this script; every request the
// pages make is intercepted, and anything not addressed to that server (or a
// data:/blob: URL) is refused and reported.  Chromium is driven over its
// DevTools protocol on a pipe (--remote-debugging-pipe), so nothing beyond
// Node and Debian's chromium is needed.  Screenshots go to SHOTS_DIR: NAME.png
// of the window (1280 x 900) and NAME-pageK.png, the whole page in tiles.

import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync,
         statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, relative, resolve, sep } from "node:path";
import { pathToFileURL } from "node:url";

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8", ".css": "text/css", ".js": "text/javascript",
  ".json": "application/json", ".svg": "image/svg+xml", ".png": "image/png",
  ".jpg": "image/jpeg", ".gif": "image/gif", ".ico": "image/x-icon",
  ".woff": "font/woff", ".woff2": "font/woff2", ".ttf": "font/ttf", ".eot": "application/vnd.ms-fontobject",
  ".txt": "text/plain", ".xml": "application/xml",
};

// The three pages a reader meets first; every other page of the site is
// loaded and checked too.
export const FIRST_PAGES = ["index.html", "reference/index.html", "articles/screening.html"];

function serve(root) {
  const missing = [];
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    let file = resolve(root, "." + path);
    if (file !== root && !file.startsWith(root + sep)) { res.writeHead(403).end(); return; }
    if (existsSync(file) && statSync(file).isDirectory()) file = join(file, "index.html");
    if (!existsSync(file)) {
      missing.push(path);
      res.writeHead(404, { "content-type": "text/plain" }).end("not found");
      return;
    }
    res.writeHead(200, { "content-type": CONTENT_TYPES[extname(file)] || "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok({ server, missing })));
}

function chromiumPath() {
  for (const candidate of [process.env.CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"]) {
    if (candidate && existsSync(candidate)) return candidate;
  }
  throw new Error("chromium not found (install Debian's chromium or set CHROMIUM)");
}

// A DevTools protocol connection over the pipe: one JSON message per NUL.
function launch() {
  const profile = mkdtempSync(join(tmpdir(), "tarnwick-chromium-"));
  const args = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-extensions", "--disable-default-apps", "--mute-audio", "--hide-scrollbars",
    "--disable-dev-shm-usage", "--no-default-browser-check",
    // No name resolves but the loopback server's address: a request that
    // slipped past the interception below could still reach nothing.
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    `--user-data-dir=${profile}`, "--remote-debugging-pipe", "about:blank",
  ];
  if (process.getuid && process.getuid() === 0) args.unshift("--no-sandbox");
  const child = spawn(chromiumPath(), args, { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  const pending = new Map();
  const listeners = [];
  let nextId = 0;
  let buffer = Buffer.alloc(0);
  child.stdio[4].on("data", (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    let end;
    while ((end = buffer.indexOf(0)) >= 0) {
      const message = JSON.parse(buffer.subarray(0, end).toString("utf8"));
      buffer = buffer.subarray(end + 1);
      if (message.id !== undefined && pending.has(message.id)) {
        const { ok, fail, method } = pending.get(message.id);
        pending.delete(message.id);
        if (message.error) fail(new Error(`${method}: ${message.error.message}`));
        else ok(message.result);
      } else if (message.method) {
        for (const listener of listeners) listener(message);
      }
    }
  });
  const exited = new Promise((ok) => child.on("exit", ok));
  exited.then(() => {
    for (const { fail, method } of pending.values()) fail(new Error(`${method}: chromium exited\n${stderr}`));
    pending.clear();
  });
  return {
    send(method, params = {}, sessionId = undefined) {
      const id = ++nextId;
      const message = { id, method, params };
      if (sessionId) message.sessionId = sessionId;
      child.stdio[3].write(JSON.stringify(message) + "\0");
      return new Promise((ok, fail) => pending.set(id, { ok, fail, method }));
    },
    on(listener) { listeners.push(listener); },
    async close() {
      try { await Promise.race([this.send("Browser.close"), exited]); } catch { /* already gone */ }
      await Promise.race([exited, new Promise((ok) => setTimeout(ok, 3000))]);
      if (child.exitCode === null) child.kill("SIGKILL");
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, fail) => { timer = setTimeout(() => fail(new Error(`timed out: ${what}`)), ms); }),
  ]);
}

// What the page itself reports once loaded and typeset.
const INSPECT = `(() => {
  const main = document.querySelector("main") || document.body;
  const images = [...document.images].map((img) => ({
    src: img.currentSrc || img.src, ok: img.complete && img.naturalWidth > 0 }));
  const links = [...document.querySelectorAll("a[href]")].map((a) => a.href);
  const sheets = [...document.querySelectorAll("link[rel=stylesheet]")].map((l) => ({
    href: l.href, ok: !!l.sheet }));
  const nav = document.querySelector("nav.navbar");
  return {
    title: document.title,
    text: (main.innerText || "").trim().length,
    images, links, sheets,
    navbarFixed: nav ? getComputedStyle(nav).position === "fixed" : false,
    tocEntries: document.querySelectorAll("#toc a").length,
    hasToc: !!document.querySelector("#toc"),
    mathErrors: document.querySelectorAll(".MathJax_Error, .mjx-merror, .MathJax_CHTML_Error").length,
    rawMath: [...main.querySelectorAll("p, li, td, dd")].filter((e) => /\\\\\\(|\\\\\\[/.test(e.textContent)).length,
  };
})()`;

const WAIT_FOR_MATHJAX = `new Promise((done) => {
  if (!window.MathJax || !MathJax.Hub) { done(false); return; }
  MathJax.Hub.Queue(() => done(true));
})`;

function ids(html) {
  const found = new Set();
  for (const m of html.matchAll(/\s(?:id|name)\s*=\s*["']([^"']+)["']/g)) found.add(m[1]);
  return found;
}

// Checks one page; returns the list of problems found on it.
async function checkPage(browser, origin, root, page, shots) {
  const problems = [];
  const { targetId } = await browser.send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await browser.send("Target.attachToTarget", { targetId, flatten: true });
  const send = (method, params) => browser.send(method, params, sessionId);
  let loaded;
  const loadFired = new Promise((ok) => { loaded = ok; });
  const inFlight = new Set();
  let lastActivity = Date.now();
  browser.on(async (message) => {
    if (message.sessionId !== sessionId) return;
    const p = message.params;
    switch (message.method) {
      case "Page.loadEventFired": loaded(); break;
      case "Fetch.requestPaused": {
        const url = p.request.url;
        const local = url.startsWith(origin + "/") || /^(data|blob|about):/.test(url);
        if (local) {
          send("Fetch.continueRequest", { requestId: p.requestId }).catch(() => {});
        } else {
          problems.push(`request leaving this machine refused: ${url}`);
          send("Fetch.failRequest", { requestId: p.requestId, errorReason: "BlockedByClient" }).catch(() => {});
        }
        break;
      }
      case "Network.requestWillBeSent": inFlight.add(p.requestId); lastActivity = Date.now(); break;
      case "Network.loadingFinished": inFlight.delete(p.requestId); lastActivity = Date.now(); break;
      case "Network.loadingFailed":
        inFlight.delete(p.requestId); lastActivity = Date.now();
        if (p.errorText !== "net::ERR_BLOCKED_BY_CLIENT") problems.push(`load failed (${p.errorText})`);
        break;
      case "Network.responseReceived":
        if (p.response.status >= 400) problems.push(`HTTP ${p.response.status} for ${p.response.url}`);
        break;
      case "Runtime.consoleAPICalled":
        if (p.type === "error" || p.type === "assert") {
          problems.push(`console.${p.type}: ${p.args.map((a) => a.value ?? a.description ?? "").join(" ")}`);
        }
        break;
      case "Runtime.exceptionThrown": {
        const d = p.exceptionDetails;
        problems.push(`uncaught exception: ${d.exception?.description ?? d.text} (${d.url ?? ""}:${d.lineNumber})`);
        break;
      }
      case "Log.entryAdded":
        if (p.entry.level === "error") problems.push(`console error: ${p.entry.text} ${p.entry.url ?? ""}`);
        break;
    }
  });
  await send("Fetch.enable", { patterns: [{ urlPattern: "*" }] });
  await send("Network.enable");
  await send("Page.enable");
  await send("Runtime.enable");
  await send("Log.enable");
  await send("Emulation.setDeviceMetricsOverride", { width: 1280, height: 900, deviceScaleFactor: 1, mobile: false });

  const url = `${origin}/${page}`;
  const nav = await send("Page.navigate", { url });
  if (nav.errorText) problems.push(`navigation failed: ${nav.errorText}`);
  await withTimeout(loadFired, 30000, `load of ${page}`);
  // Quiet for half a second: late scripts, fonts and MathJax's own loads.
  await withTimeout((async () => {
    while (inFlight.size > 0 || Date.now() - lastActivity < 500) await new Promise((ok) => setTimeout(ok, 100));
  })(), 30000, `network of ${page}`);
  await withTimeout(send("Runtime.evaluate", { expression: WAIT_FOR_MATHJAX, awaitPromise: true }),
                    30000, `MathJax on ${page}`);
  const { result } = await send("Runtime.evaluate", { expression: INSPECT, returnByValue: true });
  const info = result.value;

  if (!info.title) problems.push("no title");
  if (info.text < 20) problems.push(`main content empty (${info.text} characters)`);
  if (!info.navbarFixed) problems.push("Bootstrap's styles not applied (navbar not fixed)");
  if (info.hasToc && info.tocEntries === 0) problems.push("table of contents empty");
  if (info.mathErrors > 0) problems.push(`${info.mathErrors} MathJax errors`);
  if (info.rawMath > 0) problems.push(`${info.rawMath} elements still show TeX source`);
  for (const s of info.sheets) if (!s.ok) problems.push(`stylesheet not loaded: ${s.href}`);
  for (const img of info.images) if (!img.ok) problems.push(`broken image: ${img.src}`);

  // Local links: the file must exist, and a fragment must name an id in it.
  const cache = new Map();
  for (const href of new Set(info.links)) {
    if (!href.startsWith(origin + "/")) continue;
    const target = new URL(href);
    let file = resolve(root, "." + decodeURIComponent(target.pathname));
    if (existsSync(file) && statSync(file).isDirectory()) file = join(file, "index.html");
    if (!existsSync(file)) { problems.push(`broken link: ${href}`); continue; }
    const fragment = decodeURIComponent(target.hash.slice(1));
    if (fragment && file.endsWith(".html")) {
      if (!cache.has(file)) cache.set(file, ids(readFileSync(file, "utf8")));
      if (!cache.get(file).has(fragment)) problems.push(`broken anchor: ${href}`);
    }
  }

  const name = page.replace(/\/$/, "/index.html").replace(/\.html$/, "").replace(/[\/]/g, "-");
  const shot = await send("Page.captureScreenshot", { format: "png" });
  writeFileSync(join(shots, `${name}.png`), Buffer.from(shot.data, "base64"));
  // The whole page in tiles of the window's width, 1600 pixels high each.
  const metrics = await send("Page.getLayoutMetrics");
  const height = Math.ceil((metrics.cssContentSize || metrics.contentSize).height);
  for (let top = 0, k = 1; top < height && k <= 20; top += 1600, k++) {
    const tile = await send("Page.captureScreenshot", {
      format: "png", captureBeyondViewport: true,
      clip: { x: 0, y: top, width: 1280, height: Math.min(1600, height - top), scale: 1 },
    });
    writeFileSync(join(shots, `${name}-page${k}.png`), Buffer.from(tile.data, "base64"));
  }

  await browser.send("Target.closeTarget", { targetId });
  return problems;
}

function htmlPages(root) {
  const pages = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) { if (!["assets", "deps"].includes(entry.name)) walk(path); }
      else if (entry.name.endsWith(".html") && entry.name !== "404.html") pages.push(relative(root, path).split(sep).join("/"));
    }
  };
  walk(root);
  return pages.sort();
}

// Checks the pages of the site in siteDir; returns { page: [problems] } for
// every page checked.
export async function checkSite(siteDir, shotsDir, pages = undefined) {
  const root = resolve(siteDir);
  rmSync(shotsDir, { recursive: true, force: true });
  mkdirSync(shotsDir, { recursive: true });
  const all = pages ?? [...new Set([...FIRST_PAGES, ...htmlPages(root)])];
  const { server, missing } = await serve(root);
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = launch();
  const report = {};
  try {
    for (const page of all) {
      try {
        report[page] = await checkPage(browser, origin, root, page, shotsDir);
      } catch (error) {
        report[page] = [`could not be checked: ${error.message}`];
      }
    }
  } finally {
    await browser.close();
    server.close();
  }
  return { report, missing };
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [siteDir, shotsDir] = process.argv.slice(2);
  if (!siteDir || !shotsDir) {
    console.error("usage: node check-site.mjs SITE_DIR SHOTS_DIR");
    process.exit(2);
  }
  for (const page of FIRST_PAGES) {
    const file = join(siteDir, page.endsWith("/") ? page + "index.html" : page);
    if (!existsSync(file)) { console.error(`site check: ${page} was not built`); process.exit(1); }
  }
  const { report } = await checkSite(siteDir, shotsDir);
  let failed = 0;
  for (const [page, problems] of Object.entries(report)) {
    console.log(`${problems.length ? "FAIL" : "ok  "} ${page}`);
    for (const problem of problems) console.log(`       ${problem}`);
    if (problems.length) failed++;
  }
  const total = Object.keys(report).length;
  console.log(`site check: ${total - failed} passed, ${failed} failed; screenshots in ${shotsDir}`);
  process.exit(failed ? 1 : 0);
}
