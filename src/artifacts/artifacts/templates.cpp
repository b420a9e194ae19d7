/*
 * Builds the starter pages a new artifact can begin from and offers them as a fixed table. Each
 * page is put together once, on first use: page() wraps a body and its own styles in a shared head
 * and colour theme, and table() keeps the finished HTML beside its id, title, kind and
 * description. Lookups and summaries read that table and never change it. The {{title}} slots stay
 * in the stored HTML for fill_template to replace later. Two of the pages carry scripts that talk
 * to the window framing them through "rez:" messages.
 */
#include "artifacts/artifacts/templates.hpp"

#include <vector>

namespace rez::artifacts {

namespace {

// The palette: light on the root, only the changed colours for a dark
// preference, and the light colours again for print (printing keeps the
// dark preference, so repainting the background alone would leave light
// text on white paper).
constexpr std::string_view kTheme = R"css(
:root{--bg:#ffffff;--fg:#1d2330;--muted:#5b6475;--line:#dde1e8;--card:#f5f6f8;--accent:#2f6fed;--accent-fg:#ffffff;--pin:#e8590c}
@media (prefers-color-scheme:dark){:root{--bg:#14171c;--fg:#e6e9ef;--muted:#9aa3b2;--line:#2c323c;--card:#1c2027;--accent:#6f9bff;--accent-fg:#0d1117}}
@media print{:root{--bg:#ffffff;--fg:#1d2330;--muted:#5b6475;--line:#dde1e8;--card:#f5f6f8;--accent:#2f6fed;--accent-fg:#ffffff}}
html{background:var(--bg)}
body{margin:0 auto;max-width:960px;padding:40px 28px;background:var(--bg);color:var(--fg);font:16px/1.55 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
h1{font-size:30px;line-height:1.2;margin:0 0 10px}h2{font-size:20px;margin:28px 0 8px}
.lede{color:var(--muted);font-size:18px;margin:0 0 8px}.muted{color:var(--muted)}
hr{border:0;border-top:1px solid var(--line);margin:28px 0}
footer{margin-top:40px;padding-top:14px;border-top:1px solid var(--line);color:var(--muted);font-size:13px}
button{font:inherit;border:1px solid var(--line);background:var(--card);color:var(--fg);border-radius:8px;padding:7px 14px;cursor:pointer}
button.primary{background:var(--accent);border-color:var(--accent);color:var(--accent-fg)}
)css";

// Joins the parts into one complete document. Nothing is escaped here, so the kind must be plain
// text without quotes and the other arguments finished markup. The charset declaration comes first
// in the head because browsers look for it near the start, and several bodies hold characters
// outside ASCII, such as the long dash.
std::string page(std::string_view kind, std::string_view extra_meta, std::string_view style, std::string_view body) {
  std::string out = "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                    "<meta name=\"rez:kind\" content=\"";
  // The kind goes in ahead of the title and the styles because meta_kind searches just the
  // beginning of a page. Put after a long stylesheet, it could fall outside that range and the
  // page would lose its kind.
  out += kind;
  out += "\">\n";
  // Extra tags bring their own line break; an empty string adds nothing.
  out += extra_meta;
  // The title comes before the styles for the same reason as the kind: html_title reads no further
  // than the first 8,192 characters, so the length of a stylesheet must not push it back.
  out += "<title>{{title}}</title>\n<style>";
  out += kTheme;
  // The template's rules follow the theme, so at equal specificity they win over it. Reversing the
  // two would let the theme override a template.
  out += style;
  out += "</style>\n</head>\n<body>\n";
  out += body;
  out += "</body>\n</html>\n";
  return out;
}

// Needs no styles beyond the theme. With the title element from page(), the title appears in three
// places, and fill_template fills them all alike.
constexpr std::string_view kBlank = R"html(<h1>{{title}}</h1>
<p class="lede">Replace this paragraph with what the page is for: who reads it and what they should take away.</p>
<hr>
<h2>First section</h2>
<p>Write here. Headings, lists, tables and images all take the page's colours, in light and dark alike.</p>
<footer>{{title}}</footer>
)html";

constexpr std::string_view kMockupStyle = R"css(
.frame{border:1px solid var(--line);border-radius:12px;overflow:hidden;margin-top:20px;position:relative;background:var(--card)}
.bar{display:flex;gap:6px;padding:10px 12px;border-bottom:1px solid var(--line)}.bar i{width:10px;height:10px;border-radius:50%;background:var(--line)}
.app{display:grid;grid-template-columns:190px 1fr;min-height:420px;background:var(--bg)}
.side{border-right:1px solid var(--line);padding:16px;position:relative}.brand{font-weight:700;margin-bottom:18px}
.side a{display:block;padding:7px 10px;border-radius:6px;color:var(--fg);text-decoration:none}.side a.on{background:var(--card)}
.main{padding:16px;position:relative}.top{display:flex;justify-content:space-between;align-items:center;margin-bottom:16px;position:relative}
.cards{display:grid;grid-template-columns:repeat(3,1fr);gap:12px;margin-bottom:16px}
.card{border:1px solid var(--line);border-radius:10px;padding:12px}.card b{display:block;font-size:24px}
.content{border:2px dashed var(--line);border-radius:10px;min-height:170px;display:grid;place-items:center;color:var(--muted);position:relative}
.pin{position:absolute;width:24px;height:24px;border-radius:50%;background:var(--pin);color:#fff;font:700 13px/24px system-ui;text-align:center}
ol.notes li{margin:6px 0}
)css";

// The pin numbers are typed by hand, while the notes are numbered by the ordered list, so the two
// agree only while the notes keep the order of pins 1, 2 and 3. Adding or moving a region means
// changing both. The second pin sits 6px above its row, which still lands inside the 16px padding
// of .main, so the frame's overflow:hidden does not cut it.
constexpr std::string_view kMockup = R"html(<h1>{{title}}</h1>
<p class="lede">A mockup: the layout and the parts of one screen, not its final look. The numbered pins match the notes below.</p>
<div class="frame">
  <div class="bar"><i></i><i></i><i></i></div>
  <div class="app">
    <nav class="side"><span class="pin" style="top:12px;right:12px">1</span>
      <div class="brand">&#9670; Product</div>
      <a class="on" href="#">Overview</a><a href="#">Projects</a><a href="#">Reports</a><a href="#">Settings</a>
    </nav>
    <main class="main">
      <div class="top"><span class="pin" style="top:-6px;left:45%">2</span>
        <strong>Overview</strong><span><button>Export</button> <button class="primary">New item</button></span>
      </div>
      <div class="cards">
        <div class="card"><span class="muted">Open</span><b>24</b></div>
        <div class="card"><span class="muted">In review</span><b>7</b></div>
        <div class="card"><span class="muted">Done this week</span><b>31</b></div>
      </div>
      <div class="content"><span class="pin" style="top:10px;left:10px">3</span>Content goes here: a table, a chart or a form.</div>
    </main>
  </div>
</div>
<h2>Annotations</h2>
<ol class="notes">
  <li><strong>Sidebar</strong> — the four places of the app; the current one is highlighted.</li>
  <li><strong>Top bar</strong> — the page's name with one secondary and one primary action.</li>
  <li><strong>Content region</strong> — what the screen is about; replace the placeholder with the real view.</li>
</ol>
<footer>{{title}} — mockup</footer>
)html";

// The print rule needs !important because the Copy button shows the transcript with an inline
// display:block, which would beat an ordinary stylesheet rule and put the box on paper.
constexpr std::string_view kQuestionnaireStyle = R"css(
form{margin-top:18px}fieldset{border:1px solid var(--line);border-radius:10px;padding:14px 16px;margin:0 0 14px}
legend{font-weight:600;padding:0 6px}label{display:block;margin:4px 0}
input[type=text],select,textarea{font:inherit;width:100%;box-sizing:border-box;padding:8px 10px;border:1px solid var(--line);border-radius:8px;background:var(--bg);color:var(--fg)}
.row{display:flex;gap:14px;flex-wrap:wrap}.row label{display:inline-flex;gap:6px;align-items:center}
.actions{display:flex;gap:10px;align-items:center;margin:18px 0}#saved{color:var(--muted);font-size:14px}
#transcript{display:none;margin-top:10px;min-height:140px}
@media print{.actions,#transcript{display:none !important}}
)css";

constexpr std::string_view kQuestionnaire = R"html(<h1>{{title}}</h1>
<p class="lede">Six short questions. Nothing is sent anywhere: use Copy answers or Print when you are done.</p>
<form id="q" onsubmit="return false">
  <fieldset><legend>1. Your name</legend><input type="text" name="Name" autocomplete="name"></fieldset>
  <fieldset><legend>2. Your role</legend><input type="text" name="Role"></fieldset>
  <fieldset><legend>3. Where does it stand?</legend><div class="row">
    <label><input type="radio" name="Situation" value="Not started"> Not started</label>
    <label><input type="radio" name="Situation" value="In progress"> In progress</label>
    <label><input type="radio" name="Situation" value="Done, needs review"> Done, needs review</label>
    <label><input type="radio" name="Situation" value="Blocked"> Blocked</label></div></fieldset>
  <fieldset><legend>4. What matters most? (any)</legend><div class="row">
    <label><input type="checkbox" name="Matters" value="Speed"> Speed</label>
    <label><input type="checkbox" name="Matters" value="Cost"> Cost</label>
    <label><input type="checkbox" name="Matters" value="Reliability"> Reliability</label>
    <label><input type="checkbox" name="Matters" value="Looks"> Looks</label></div></fieldset>
  <fieldset><legend>5. How confident are you? (1 low, 5 high)</legend><div class="row">
    <label><input type="radio" name="Confidence" value="1"> 1</label><label><input type="radio" name="Confidence" value="2"> 2</label>
    <label><input type="radio" name="Confidence" value="3"> 3</label><label><input type="radio" name="Confidence" value="4"> 4</label>
    <label><input type="radio" name="Confidence" value="5"> 5</label></div></fieldset>
  <fieldset><legend>6. Timeframe and notes</legend>
    <select name="Timeframe"><option value="">Choose one…</option><option>This week</option><option>This month</option>
      <option>This quarter</option><option>No fixed date</option></select>
    <label style="margin-top:10px">Notes<textarea name="Notes" rows="4"></textarea></label></fieldset>
</form>
<div class="actions"><button class="primary" id="copy" type="button">Copy answers</button>
  <button id="print" type="button">Print</button><span id="saved"></span></div>
<textarea id="transcript" readonly></textarea>
<script>
(function () {
  var form = document.getElementById("q");
  var framed = window.parent && window.parent !== window;
  function post(msg) { if (framed) window.parent.postMessage(msg, "*"); }
  function answers() {
    var out = {};
    Array.prototype.forEach.call(form.elements, function (el) {
      if (!el.name) return;
      if (el.type === "checkbox") { if (el.checked) (out[el.name] = out[el.name] || []).push(el.value); }
      else if (el.type === "radio") { if (el.checked) out[el.name] = el.value; }
      else if (el.value !== "") out[el.name] = el.value;
    });
    return out;
  }
  function restore(map) {
    Array.prototype.forEach.call(form.elements, function (el) {
      if (!el.name || !(el.name in map)) return;
      var v = map[el.name], list = Array.isArray(v) ? v : [v];
      if (el.type === "checkbox") el.checked = list.indexOf(el.value) >= 0;
      else if (el.type === "radio") el.checked = list[0] === el.value;
      else el.value = Array.isArray(v) ? v.join(", ") : v;
    });
  }
  var timer = null;
  function changed() {
    if (!framed) return;
    clearTimeout(timer);
    timer = setTimeout(function () { post({ type: "rez:answers", version: 1, answers: answers() }); }, 600);
  }
  form.addEventListener("input", changed);
  form.addEventListener("change", changed);
  function transcript() {
    var a = answers(), lines = ["# " + document.title, ""], names = Object.keys(a);
    names.forEach(function (n) { lines.push(n + ": " + [].concat(a[n]).join(", ")); });
    if (!names.length) lines.push("(nothing answered yet)");
    return lines.join("\n");
  }
  document.getElementById("copy").addEventListener("click", function () {
    var text = transcript(), box = document.getElementById("transcript");
    box.value = text; box.style.display = "block";
    post({ type: "rez:copy", text: text });
    setTimeout(function () { box.select(); try { document.execCommand("copy"); } catch (e) {} }, 400);
  });
  var acked = false;
  document.getElementById("print").addEventListener("click", function () {
    acked = false;
    post({ type: "rez:print" });
    setTimeout(function () { if (!acked) window.print(); }, framed ? 350 : 0);
  });
  window.addEventListener("message", function (e) {
    if (!framed || e.source !== window.parent || !e.data || typeof e.data !== "object") return;
    var m = e.data;
    if (m.type === "rez:answers:restore" && m.version === 1 && m.answers) restore(m.answers);
    else if (m.type === "rez:answers:saved" && m.savedAt) {
      var d = new Date(m.savedAt), hh = ("0" + d.getHours()).slice(-2), mm = ("0" + d.getMinutes()).slice(-2);
      document.getElementById("saved").textContent = "Saved \u2713 " + hh + ":" + mm;
    } else if (m.type === "rez:print:ack") acked = true;
  });
})();
</script>
)html";

// The grid fits as many columns of at least 220px as there is room for: at the full 960px, four
// take 4 × 220 + 3 × 14 = 922, a fifth does not fit, and the six boxes wrap as four and two. #view
// must get no display rule here, since that would override its hidden attribute and show empty
// boxes before any data arrives.
constexpr std::string_view kLiveStyle = R"css(
.crumb{color:var(--muted);font-size:14px;margin-bottom:6px}.stamp{color:var(--muted);font-size:13px}
.grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(220px,1fr));gap:14px;margin-top:18px}
.box{border:1px solid var(--line);border-radius:12px;padding:14px;background:var(--card)}.box h2{margin:0 0 8px;font-size:16px}
.ring{display:flex;gap:16px;align-items:center}.ring svg{width:96px;height:96px}
ul.plain{list-style:none;margin:0;padding:0}ul.plain li{padding:3px 0;border-bottom:1px solid var(--line)}ul.plain li:last-child{border:0}
.count{display:flex;justify-content:space-between}#waiting{color:var(--muted);margin-top:24px}
svg.burn{width:100%;height:160px}
)css";

// The page posts rez:ready before adding its listener, which loses nothing: messages are delivered
// only after the running script ends. An overview is dropped when its seq, or else generatedAt,
// equals the last one drawn, and when a field draw() reads unguarded is missing. The ring's radius
// of 15.9 gives a circumference of about 100, so a percentage is its dash length: 3 of 8 done
// draws 38. The burn-up maps 0 to y 118 and the maximum to 2, keeping the stroke in view; under
// two points it draws nothing, which also avoids dividing by zero.
constexpr std::string_view kLive = R"html(<div class="crumb" id="crumb"></div>
<h1 id="title">{{title}}</h1>
<div class="stamp" id="stamp"></div>
<p id="waiting">Waiting for the project's overview from the window…</p>
<div id="view" hidden>
  <div class="grid">
    <section class="box"><h2>Progress</h2><div class="ring"><svg viewBox="0 0 36 36" id="ring"></svg><div id="counts"></div></div></section>
    <section class="box"><h2>Open</h2><ul class="plain" id="open"></ul></section>
    <section class="box"><h2>Sub-projects</h2><ul class="plain" id="subs"></ul></section>
    <section class="box"><h2>Milestones</h2><ul class="plain" id="miles"></ul></section>
    <section class="box"><h2>Ready</h2><ul class="plain" id="ready"></ul></section>
    <section class="box"><h2>In review</h2><ul class="plain" id="review"></ul></section>
  </div>
  <section class="box" style="margin-top:14px"><h2>Burn-up</h2><svg class="burn" id="burn" viewBox="0 0 300 120" preserveAspectRatio="none"></svg></section>
</div>
<footer>{{title}} — drawn from the project's own data and kept current while this page is open. Never a snapshot.</footer>
<script>
(function () {
  var last = null, at = null;
  function $(id) { return document.getElementById(id); }
  function esc(s) { return String(s == null ? "" : s).replace(/[&<>"']/g, function (c) { return "&#" + c.charCodeAt(0) + ";"; }); }
  function list(id, items, line) {
    var el = $(id);
    el.innerHTML = (items && items.length) ? items.slice(0, 12).map(function (x) { return "<li>" + line(x) + "</li>"; }).join("") : "<li class=\"muted\">none</li>";
  }
  function name(x) { return esc(x && (x.title || x.name || x.id) || x); }
  function ago() {
    if (!at) return;
    var s = Math.round((Date.now() - at) / 1000);
    $("stamp").textContent = "Updated " + (s < 60 ? s + " s" : Math.round(s / 60) + " min") + " ago";
  }
  function draw(d) {
    var p = d.progress, pct = p.total ? Math.round(100 * p.done / p.total) : 0;
    $("waiting").hidden = true; $("view").hidden = false;
    $("title").textContent = d.project.title;
    $("crumb").textContent = (d.breadcrumb || []).map(function (b) { return b.title || b; }).join(" / ");
    $("ring").innerHTML = "<circle cx=18 cy=18 r=15.9 fill=none stroke=var(--line) stroke-width=3></circle>" +
      "<circle cx=18 cy=18 r=15.9 fill=none stroke=var(--accent) stroke-width=3 stroke-dasharray='" + pct + " 100' transform='rotate(-90 18 18)'></circle>" +
      "<text x=18 y=21 text-anchor=middle font-size=8 fill=currentColor>" + pct + "%</text>";
    $("counts").innerHTML = Object.keys(p.byStatus).map(function (k) { return "<div class=count><span>" + esc(k) + "</span><b>" + esc(p.byStatus[k]) + "</b></div>"; }).join("");
    var o = d.open || {};
    $("open").innerHTML = ["issues", "bugs", "questions", "decisions"].map(function (k) {
      var v = o[k]; return "<li class=count><span>" + k + "</span><b>" + esc(typeof v === "number" ? v : (v && v.length) || 0) + "</b></li>";
    }).join("");
    list("subs", d.subProjects || d.children, name);
    list("miles", d.milestones, function (m) { return name(m) + (m && m.due ? " <span class=muted>" + esc(m.due) + "</span>" : ""); });
    list("ready", d.ready, name);
    list("review", d.inReview || d.review, name);
    var pts = d.burnup || [], max = 1;
    pts.forEach(function (q) { max = Math.max(max, q.total || 0, q.done || 0); });
    function line(key, color) {
      if (pts.length < 2) return "";
      return "<polyline fill=none stroke='" + color + "' stroke-width=2 points='" + pts.map(function (q, i) {
        return (i * 300 / (pts.length - 1)).toFixed(1) + "," + (118 - 116 * (q[key] || 0) / max).toFixed(1); }).join(" ") + "'></polyline>";
    }
    $("burn").innerHTML = line("total", "var(--muted)") + line("done", "var(--accent)");
    at = Date.now(); ago();
  }
  if (window.parent && window.parent !== window) window.parent.postMessage({ type: "rez:ready", version: 1 }, "*");
  window.addEventListener("message", function (e) {
    if (e.source !== window.parent) return;
    var m = e.data;
    if (!m || m.type !== "rez:overview" || m.version !== 1 || !m.data) return;
    var d = m.data;
    if (!d.project || d.project.title == null || !d.progress || d.progress.total == null || d.progress.done == null || !d.progress.byStatus) return;
    var key = m.seq != null ? m.seq : d.generatedAt;
    if (key != null && key === last) return;
    last = key;
    draw(d);
  });
  setTimeout(function () { if (at === null) $("waiting").textContent = "No overview arrived yet: open this page in the REZ window to see the project's live status."; }, 2200);
  setInterval(ago, 15000);
})();
</script>
)html";

// Holds the table in a function-local static, so it is built on the first call, once even if
// threads race, and does not depend on the initialization order of other files. The vector is
// const and never grows, so spans and pointers into it stay good for the life of the program.
const std::vector<ArtifactTemplate>& table() {
  // Each kind is written twice, in the row and in the call to page(), and the two must agree. It
  // has to be lowercase and at most 40 characters, since meta_kind returns it in that form. An id
  // is unique but a kind is not: "blank" and "live-status" are both "page", and what sets the live
  // one apart is its rez:live tag, passed as extra markup.
  static const std::vector<ArtifactTemplate> t = {
      {"blank", "Blank page", "page", "One heading and a paragraph, themed and ready to write in.",
       page("page", "", "", kBlank)},
      {"mockup", "Screen mockup", "mockup",
       "An app frame with a sidebar, a header and a content placeholder, plus numbered annotation callouts.",
       page("mockup", "", kMockupStyle, kMockup)},
      {"questionnaire", "Questionnaire", "questionnaire",
       "Six questions across five input types, with Copy answers and Print — nothing is ever submitted anywhere.",
       page("questionnaire", "", kQuestionnaireStyle, kQuestionnaire)},
      {"live-status", "Live status", "page",
       "The project's standard overview — progress, sub-projects, milestones, what is ready and in review, a "
       "burn-up chart — filled in from its own data and kept current while the page is open. Never a snapshot.",
       page("page", "<meta name=\"rez:live\" content=\"overview\">\n", kLiveStyle, kLive)},
  };
  return t;
}

}  // namespace

// The span views the static table without copying the pages, and its order is the order of the
// rows above.
std::span<const ArtifactTemplate> templates_table() { return table(); }

// Compares ids exactly, case included: "mockup" is found, "Mockup" gives null. The caller must
// test for null before use; the pointer refers to the shared table entry and is not to be freed.
const ArtifactTemplate* template_by_id(std::string_view id) {
  for (const ArtifactTemplate& t : table())
    if (t.id == id) return &t;
  return nullptr;
}

// Describes a template without its HTML, so a list of templates stays small; the page itself is
// reached through template_by_id. The strings are built anew, so the result does not point into
// the table.
json::Value template_summary(const ArtifactTemplate& t) {
  return json::Value(json::Object{{"id", std::string(t.id)},
                                  {"title", std::string(t.title)},
                                  {"kind", std::string(t.kind)},
                                  {"description", std::string(t.description)}});
}

}  // namespace rez::artifacts
