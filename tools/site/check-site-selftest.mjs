// The site check must catch what it is there for: a small site with one
// sound page and one page per fault, each of which must be reported, and only
// those.  make site runs this before it checks the real site.
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { checkSite } from "./check-site.mjs";

const page = (body, head = "") => `<!DOCTYPE html><html><head><title>fixture</title>
<link rel="icon" href="data:,"><style>nav.navbar { position: fixed; top: 0 }</style>${head}</head>
<body><nav class="navbar">site</nav><main><h2 id="top">A page</h2>
<p>Enough text for the page to count as rendered, with a link to <a href="index.html#top">the top</a>.</p>
${body}</main></body></html>`;

// page -> the problem that must be reported on it (null: none)
const cases = {
  "index.html": [page(`<img src="dot.png" alt="dot">`), null],
  "remote-script.html": [page("", `<script src="https://cdn.example.org/lib.js"></script>`),
                         /request leaving this machine refused: https:\/\/cdn\.example\.org\/lib\.js/],
  "remote-font.html": [page("", `<link rel="stylesheet" href="http://fonts.example.org/css">`),
                       /request leaving this machine refused: http:\/\/fonts\.example\.org/],
  "broken-image.html": [page(`<img src="figures/missing.png" alt="">`), /broken image: .*figures\/missing\.png/],
  "broken-link.html": [page(`<a href="reference/nowhere.html">x</a>`), /broken link: .*reference\/nowhere\.html/],
  "broken-anchor.html": [page(`<a href="index.html#no-such-heading">x</a>`), /broken anchor: .*#no-such-heading/],
  "console-error.html": [page(`<script>console.error("something failed")</script>`), /console\.error: something failed/],
  "exception.html": [page(`<script>notDefinedAnywhere()</script>`), /uncaught exception: .*notDefinedAnywhere/],
  "missing-script.html": [page("", `<script src="gone.js"></script>`), /HTTP 404 for .*gone\.js/],
  "unstyled.html": [`<!DOCTYPE html><html><head><title>t</title><link rel="icon" href="data:,"></head><body><main>${"text ".repeat(20)}</main></body></html>`,
                    /Bootstrap's styles not applied/],
  "blank.html": [page("").replace(/<main>[\s\S]*<\/main>/, "<main></main>"), /main content empty/],
};

// A one-pixel PNG.
const DOT = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");

const site = mkdtempSync(join(tmpdir(), "tarnwick-site-fixture-"));
const shots = join(site, "shots");
try {
  mkdirSync(join(site, "pages"));
  writeFileSync(join(site, "pages", "dot.png"), DOT);
  for (const [name, [html]] of Object.entries(cases)) writeFileSync(join(site, "pages", name), html);
  const { report } = await checkSite(join(site, "pages"), shots, Object.keys(cases));
  let failed = 0;
  for (const [name, [, expected]] of Object.entries(cases)) {
    const problems = report[name] ?? ["not checked"];
    const ok = expected === null ? problems.length === 0
                                 : problems.some((p) => expected.test(p));
    if (!ok) {
      failed++;
      console.log(`FAIL ${name}: expected ${expected ?? "no problem"}, got ${JSON.stringify(problems)}`);
    }
  }
  const total = Object.keys(cases).length;
  console.log(`site check self-test: ${total - failed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
} finally {
  rmSync(site, { recursive: true, force: true });
}
