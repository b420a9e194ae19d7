// The page-side scripts of the browser tools, as data.
#include <string_view>

namespace rez::browser_api::js {

// Which element holds a secret. Names are local to the function that
// contains the text; the set of fields once judged secret lives in the page.
extern const std::string_view kSecretProbe = R"JS(
var rezSecretSeen = (function () {
  try {
    if (!window.__rezSecretEls)
      Object.defineProperty(window, "__rezSecretEls", { value: new WeakSet(), enumerable: false, configurable: true, writable: true });
    return window.__rezSecretEls;
  } catch (_) { return null; }
})();
function rezIsSecretEl(e) {
  try {
    if (!e || e.nodeType !== 1) return false;
    var tag = String(e.tagName).toUpperCase();
    if (tag === "IFRAME" || tag === "FRAME" || tag === "OBJECT" || tag === "EMBED") return true;
    if (tag !== "INPUT" && tag !== "TEXTAREA") return false;
    if (rezSecretSeen && rezSecretSeen.has(e)) return true;
    var yes = function () { if (rezSecretSeen) rezSecretSeen.add(e); return true; };
    if ((e.getAttribute("type") || "text").toLowerCase() === "password") return yes();
    var tokens = (e.getAttribute("autocomplete") || "").toLowerCase().split(/\s+/);
    for (var i = 0; i < tokens.length; i++) {
      var t = tokens[i];
      if (t && (t.indexOf("password") >= 0 || t === "one-time-code" || t === "cc-number" || t === "cc-csc")) return yes();
    }
    var hint = [e.getAttribute("name") || "", e.id || "", e.getAttribute("aria-label") || ""].join(" ")
      .replace(/([a-z])([A-Z])/g, "$1 $2");
    if (/(^|[^a-z])(pass|password|passcode|passwd|pwd|pin|otp|cvv|cvc|secret)(?![a-z])/i.test(hint)) return yes();
    var style = getComputedStyle(e);
    if (style && style.webkitTextSecurity && style.webkitTextSecurity !== "none") return yes();
    return false;
  } catch (_) { return true; }
}
function rezFocusIsSecret() {
  var a = document.activeElement;
  for (var i = 0; i < 16 && a && a.shadowRoot && a.shadowRoot.activeElement; i++) a = a.shadowRoot.activeElement;
  if (!a || a === document.body || a === document.documentElement) return false;
  return rezIsSecretEl(a);
}
)JS";

// The in-page driver: installs once per document (a newer one takes the
// older one's refs), mints refs, describes elements and acts on them only
// where a real pointer could.
extern const std::string_view kDriver = R"JS(
(function () {
  var VERSION = "1.1.0";
  var prior = window.__rezDriver;
  if (prior && prior.VERSION === VERSION) return;
  var st = (prior && prior._state) || { seq: 0, byRef: Object.create(null), notes: [] };
  if (!st.byElement) st.byElement = typeof WeakMap === "function" ? new WeakMap() : null;
  var hasWeakRef = typeof WeakRef === "function";
  var now = function () { return (window.performance && performance.now) ? performance.now() : Date.now(); };
  if (st.installedAt === undefined) {
    st.installedAt = now();
    st.installMode = (document.readyState === "loading" && !document.body) ? "document-start" : "late";
    st.lastMutationAt = st.installedAt; st.mutationCount = 0;
    st.lastNetworkAt = st.installedAt; st.networkEvents = 0; st.fetchInflight = 0; st.xhrInflight = 0;
    if (!hasWeakRef) st.notes.push("WeakRef is unavailable here, so the ref table holds detached elements alive until the page navigates");
    if (st.installMode === "late") st.notes.push("the driver was injected after the page booted, so the idle heuristic cannot see anything that happened before that");
  }
  if (!st.observer) {
    try {
      st.observer = new MutationObserver(function (records) { st.lastMutationAt = now(); st.mutationCount += records.length; });
      st.observer.observe(document, { childList: true, subtree: true, attributes: true, characterData: true });
    } catch (e) { st.notes.push("could not observe DOM mutations: " + e); }
  }
  if (!st.perfObserver) {
    try {
      st.perfObserver = new PerformanceObserver(function (list) { st.networkEvents += list.getEntries().length; st.lastNetworkAt = now(); });
      st.perfObserver.observe({ type: "resource", buffered: false });
    } catch (e) { st.perfObserver = null; st.notes.push("resource timing is unavailable: " + e); }
  }
  try {
    var xhrProto = window.XMLHttpRequest && window.XMLHttpRequest.prototype;
    var pageSend = xhrProto && xhrProto.send;
    if (typeof pageSend === "function" && !pageSend.__rez) {
      var send = function () {
        var xhr = this, settled = false;
        var done = function () { if (!settled) { settled = true; st.xhrInflight--; st.lastNetworkAt = now(); } };
        st.xhrInflight++;
        try { xhr.addEventListener("loadend", done); } catch (_) {}
        try { return pageSend.apply(xhr, arguments); } catch (e) { done(); throw e; }
      };
      send.__rez = true;
      xhrProto.send = send;
    }
  } catch (e) { st.notes.push("could not count in-flight XHRs: " + e); }
  if (!st.fetchWrapped && typeof window.fetch === "function" && !window.fetch.__rez) {
    try {
      var pageFetch = window.fetch;
      var wrapped = function () {
        st.fetchInflight++;
        var settled = false;
        var done = function () { if (!settled) { settled = true; st.fetchInflight--; st.lastNetworkAt = now(); } };
        var p = pageFetch.apply(this, arguments);
        try { p.then(done, done); } catch (_) { done(); }
        return p;
      };
      wrapped.__rez = true;
      window.fetch = wrapped;
      st.fetchWrapped = true;
    } catch (e) { st.notes.push("could not count in-flight fetches: " + e); }
  }
  // Index loops only: a page may replace the array methods.
  var mapArr = function (a, f) { var out = []; for (var i = 0; i < a.length; i++) out.push(f(a[i], i)); return out; };
  var filterArr = function (a, f) { var out = []; for (var i = 0; i < a.length; i++) if (f(a[i], i)) out.push(a[i]); return out; };
  var sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
  var collapse = function (s) { return String(s == null ? "" : s).replace(/\s+/g, " ").trim(); };
  var truncate = function (s, n) { n = n || 160; s = String(s); return s.length > n ? s.slice(0, n - 1) + "\u2026" : s; };
  var rectOf = function (el) {
    try { var r = el.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height, right: r.right, bottom: r.bottom }; }
    catch (_) { return { x: 0, y: 0, w: 0, h: 0, right: 0, bottom: 0 }; }
  };
  var roundRect = function (r) { return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.w), h: Math.round(r.h) }; };
  var composedParent = function (n) {
    if (n.parentNode && n.parentNode.nodeType !== 11) return n.parentNode.nodeType === 9 ? (n.parentNode.defaultView && n.parentNode.defaultView.frameElement) || null : n.parentNode;
    if (n.parentNode && n.parentNode.host) return n.parentNode.host;
    return null;
  };
  var cssPathish = function (el) {
    var parts = [];
    for (var e = el, i = 0; e && e.nodeType === 1 && i < 4; e = e.parentElement, i++) {
      var p = e.tagName.toLowerCase();
      if (e.id) p += "#" + e.id;
      var cls = filterArr((typeof e.className === "string" ? e.className : "").split(/\s+/), Boolean).slice(0, 2);
      for (var c = 0; c < cls.length; c++) p += "." + cls[c];
      parts.unshift(p);
    }
    return parts.join(" > ");
  };
  var refFor = function (el) {
    if (!st.byElement) return null;
    var r = st.byElement.get(el);
    if (r) return r;
    r = "e" + (++st.seq);
    st.byElement.set(el, r);
    st.byRef[r] = hasWeakRef ? new WeakRef(el) : el;
    return r;
  };
  var elementFor = function (r) {
    var h = st.byRef[r];
    if (!h) return null;
    var el = hasWeakRef && h instanceof WeakRef ? h.deref() : h;
    if (!el) delete st.byRef[r];
    return el || null;
  };
  var pruneRefs = function () { if (hasWeakRef) for (var k in st.byRef) elementFor(k); };
  var resolve = function (ref) {
    if (ref === null || ref === undefined || ref === "") return {};
    if (typeof ref !== "string") return { error: { ok: false, reason: "bad_ref", detail: 'ref must be a string like "e12"' } };
    var el = elementFor(ref);
    if (!el) return { error: { ok: false, reason: "unknown_ref", ref: ref, detail: "no element is registered under that ref. Either the page navigated (a full navigation destroys every ref) or the ref never came from this page's snapshot. Take a fresh snapshot." } };
    if (!el.isConnected) return { error: { ok: false, reason: "stale_ref", ref: ref, tag: el.tagName.toLowerCase(), detail: "the element still exists but is no longer in the document \u2014 an SPA re-render replaced it. Take a fresh snapshot; its ref will be different." } };
    return { el: el };
  };
  var SKIP = { SCRIPT: 1, STYLE: 1, NOSCRIPT: 1, TEMPLATE: 1 };
  var walkDeep = function (root, visit) {
    var out = { count: 0, capped: false, framesSkipped: 0, stopped: false };
    var go = function (el, depth, frame) {
      if (out.stopped || out.capped || depth > 200) return;
      if (++out.count >= 30000) { out.capped = true; return; }
      if (SKIP[el.tagName]) return;
      if (visit(el, frame) === false) { out.stopped = true; return; }
      if (el.shadowRoot) for (var s = el.shadowRoot.firstElementChild; s; s = s.nextElementSibling) go(s, depth + 1, frame);
      if (el.tagName === "IFRAME" || el.tagName === "FRAME") {
        var doc = null;
        try { doc = el.contentDocument; } catch (_) {}
        if (doc && doc.documentElement) go(doc.documentElement, depth + 1, (frame ? frame + " > " : "") + cssPathish(el));
        else out.framesSkipped++;
        return;
      }
      for (var c = el.firstElementChild; c; c = c.nextElementSibling) go(c, depth + 1, frame);
    };
    if (root) go(root, 0, "");
    return out;
  };
  var INTERACTIVE = "a[href],button,input,select,textarea,summary,label,[contenteditable=''],[contenteditable='true'],[tabindex],[onclick],audio[controls],video[controls],details";
  var ROLES = " button link checkbox radio switch tab menuitem menuitemcheckbox menuitemradio option combobox textbox searchbox slider spinbutton treeitem gridcell ";
  var LANDMARK = "h1,h2,h3,h4,h5,h6,main,nav,header,footer,aside,form,dialog,table,img[alt],[aria-live]";
  var LANDMARK_ROLES = " heading alert status dialog alertdialog tabpanel navigation main region ";
  var TESTIDS = ["data-testid", "data-test-id", "data-test", "data-cy", "data-qa", "data-automation-id"];
  var matches = function (el, sel) { try { return el.matches(sel); } catch (_) { return false; } };
  var explicitRole = function (el) { return ((el.getAttribute("role") || "").trim().split(/\s+/)[0] || "").toLowerCase(); };
  var testIdOf = function (el) { for (var i = 0; i < TESTIDS.length; i++) { var v = el.getAttribute(TESTIDS[i]); if (v) return v; } return null; };
  var isInteractive = function (el) {
    if (el.tagName === "INPUT" && (el.getAttribute("type") || "").toLowerCase() === "hidden") return false;
    var role = explicitRole(el);
    var native = matches(el, "a[href],button,input,select,textarea,summary");
    if (el.getAttribute("tabindex") === "-1" && !role && !native) return false;
    return matches(el, INTERACTIVE) || (role && ROLES.indexOf(" " + role + " ") >= 0);
  };
  var classify = function (el, withText) {
    if (testIdOf(el)) return "testid";
    if (isInteractive(el)) return "interactive";
    var role = explicitRole(el);
    if (matches(el, LANDMARK) || (role && LANDMARK_ROLES.indexOf(" " + role + " ") >= 0)) return "landmark";
    if (withText && matches(el, "p,li,td,th,dd,dt,figcaption,caption,legend,label,blockquote,pre,code,span,strong,em")) return "text";
    return null;
  };
  var INPUT_ROLES = { button: "button", file: "button", image: "button", reset: "button", submit: "button", checkbox: "checkbox", radio: "radio", number: "spinbutton", range: "slider", search: "searchbox", hidden: "none" };
  var TAG_ROLES = { ARTICLE: "article", ASIDE: "complementary", BUTTON: "button", DIALOG: "dialog", FOOTER: "contentinfo", H1: "heading", H2: "heading", H3: "heading", H4: "heading", H5: "heading", H6: "heading", HEADER: "banner", IMG: "img", LI: "listitem", MAIN: "main", NAV: "navigation", OL: "list", UL: "list", TABLE: "table", TEXTAREA: "textbox", SUMMARY: "button", OPTION: "option" };
  var roleOf = function (el) {
    var r = explicitRole(el);
    if (r) return r;
    var tag = el.tagName;
    if (tag === "A" || tag === "AREA") return el.hasAttribute("href") ? "link" : "generic";
    if (tag === "INPUT") return INPUT_ROLES[(el.getAttribute("type") || "text").toLowerCase()] || "textbox";
    if (tag === "SELECT") return (el.multiple || el.size > 1) ? "listbox" : "combobox";
    if (tag === "SECTION") return "region";
    if (tag === "FORM") return "form";
    return TAG_ROLES[tag] || "generic";
  };
  var isSecretField = function (el) { return rezIsSecretEl(el); };
  var CONTENT_ROLES = " button cell checkbox columnheader gridcell heading link menuitem menuitemcheckbox menuitemradio option radio row rowheader switch tab tooltip treeitem ";
  var accessibleName = function (el) {
    var named = function (name, from) { return { name: truncate(collapse(name)), from: from }; };
    var ids = el.getAttribute("aria-labelledby");
    if (ids) {
      var root = el.getRootNode ? el.getRootNode() : document;
      var parts = mapArr(ids.split(/\s+/), function (id) {
        var t = (root.getElementById ? root.getElementById(id) : null) || document.getElementById(id);
        if (!t) return "";
        if (t.getAttribute("aria-label")) return t.getAttribute("aria-label");
        if (t.tagName === "INPUT") return isSecretField(t) ? "" : t.value;
        return t.textContent;
      });
      var joined = collapse(parts.join(" "));
      if (joined) return named(joined, "aria-labelledby");
    }
    if (el.getAttribute("aria-label")) return named(el.getAttribute("aria-label"), "aria-label");
    var tag = el.tagName;
    if ((tag === "IMG" || tag === "AREA") && el.hasAttribute("alt")) return el.getAttribute("alt") ? named(el.getAttribute("alt"), "alt") : { name: "", from: "alt-empty" };
    if (tag === "INPUT") {
      var type = (el.getAttribute("type") || "text").toLowerCase();
      if (type === "submit" || type === "reset" || type === "button") {
        if (el.value) return named(el.value, "value");
        if (type !== "button") return named(type === "submit" ? "Submit" : "Reset", "ua-default");
      }
    }
    if (el.labels && el.labels.length) {
      var text = Array.prototype.map.call(el.labels, function (l) { return l.textContent; }).join(" ");
      if (collapse(text)) return named(text, "label");
    }
    if (tag === "FIELDSET") { var lg = el.querySelector("legend"); if (lg && collapse(lg.textContent)) return named(lg.textContent, "legend"); }
    if (tag === "TABLE" && el.caption && collapse(el.caption.textContent)) return named(el.caption.textContent, "caption");
    if (CONTENT_ROLES.indexOf(" " + roleOf(el) + " ") >= 0 || tag === "LABEL") {
      if (collapse(el.textContent)) return named(el.textContent, "content");
    }
    if (el.getAttribute("title")) return named(el.getAttribute("title"), "title");
    if (el.getAttribute("placeholder")) return named(el.getAttribute("placeholder"), "placeholder");
    return { name: "", from: "" };
  };
  var visibilityOf = function (el) {
    var reasons = [];
    var r = rectOf(el);
    var style = null;
    try { style = getComputedStyle(el); } catch (_) {}
    if (!(r.w > 0) || !(r.h > 0)) reasons.push("zero-size");
    if (style) {
      if (style.visibility === "hidden" || style.visibility === "collapse") reasons.push("visibility:" + style.visibility);
      if (style.display === "none") reasons.push("display:none");
      if (style.contentVisibility === "hidden") reasons.push("content-visibility:hidden");
    }
    for (var e = el, i = 0; e && e.nodeType === 1 && i < 200; e = composedParent(e), i++) {
      try { if (parseFloat(getComputedStyle(e).opacity) < 0.05) { reasons.push("opacity:0"); break; } } catch (_) { break; }
    }
    var ariaHidden = false, inert = false;
    for (var a = el, j = 0; a && a.nodeType === 1 && j < 200; a = composedParent(a), j++) {
      if (a.getAttribute("aria-hidden") === "true") ariaHidden = true;
      if (a.inert || a.hasAttribute("inert")) inert = true;
    }
    return { visible: reasons.length === 0, reasons: reasons, rect: r, ariaHidden: ariaHidden, inert: inert, pointerEventsNone: !!(style && style.pointerEvents === "none") };
  };
  var enabledOf = function (el) {
    if (el.disabled === true) return { enabled: false, why: "disabled" };
    if (el.getAttribute("aria-disabled") === "true") return { enabled: false, why: "aria-disabled" };
    if (el.closest && el.closest("fieldset[disabled]")) return { enabled: false, why: "inside disabled fieldset" };
    return { enabled: true, why: "" };
  };
  var probePoint = function (el) {
    var r = rectOf(el);
    var view = (el.ownerDocument && el.ownerDocument.defaultView) || window;
    var left = Math.max(r.x, 0), top = Math.max(r.y, 0), right = Math.min(r.right, view.innerWidth), bottom = Math.min(r.bottom, view.innerHeight);
    if (!(right > left) || !(bottom > top)) return null;
    return { x: (left + right) / 2, y: (top + bottom) / 2 };
  };
  var contains = function (a, b) { for (var n = b, i = 0; n && i < 1000; n = composedParent(n), i++) if (n === a) return true; return false; };
  var hitTest = function (el) {
    var p = probePoint(el);
    var r = roundRect(rectOf(el));
    if (!p) return { ok: false, reason: "offscreen", detail: "the element's box does not intersect the viewport, so nothing can be aimed at it", rect: r };
    var hit = el.ownerDocument.elementFromPoint(p.x, p.y);
    for (var i = 0; hit && hit.shadowRoot && i < 32; i++) { var inner = hit.shadowRoot.elementFromPoint(p.x, p.y); if (!inner || inner === hit) break; hit = inner; }
    var point = { x: Math.round(p.x), y: Math.round(p.y) };
    if (!hit) return { ok: false, reason: "no_hit", detail: "nothing is painted at that point", point: point, rect: r };
    if (hit === el) return { ok: true, via: "self", point: point, rect: r, hit: hit };
    if (contains(el, hit)) return { ok: true, via: "descendant", point: point, rect: r, hit: hit };
    if (contains(hit, el)) return { ok: true, via: "ancestor", point: point, rect: r, hit: hit };
    return { ok: false, reason: "obscured", point: point, rect: r, hit: hit, detail: "another element is painted on top at that point" };
  };
  var short = function (el) {
    if (!el) return null;
    return { tag: el.tagName.toLowerCase(), role: roleOf(el), path: cssPathish(el), name: accessibleName(el).name, ref: refFor(el) };
  };
  var valueOf = function (el) {
    if (!("value" in el) || el.tagName === "BUTTON") return undefined;
    var v = String(el.value == null ? "" : el.value);
    return isSecretField(el) ? "<" + v.length + " chars>" : truncate(v, 200);
  };
  // The element's outer HTML, at most 600 characters, from a copy whose
  // secret fields (and every field past the 200th) hold no value.
  var htmlExcerpt = function (el) {
    var copy = el.cloneNode(true);
    var sel = "input, textarea";
    var from = el.querySelectorAll ? el.querySelectorAll(sel) : [], to = copy.querySelectorAll ? copy.querySelectorAll(sel) : [];
    var pairs = [];
    if (el.tagName === "INPUT" || el.tagName === "TEXTAREA") pairs.push([el, copy]);
    for (var i = 0; i < from.length && i < to.length; i++) pairs.push([from[i], to[i]]);
    for (var j = 0; j < pairs.length; j++) {
      if (j < 200 && !isSecretField(pairs[j][0])) continue;
      pairs[j][1].removeAttribute("value");
      if (pairs[j][1].tagName === "TEXTAREA") pairs[j][1].textContent = "";
    }
    return truncate(copy.outerHTML, 600);
  };
  // The chain of frame elements from the top document down to the one
  // holding the element; null in the top document.
  var frameOf = function (el) {
    var doc = el.ownerDocument, parts = [];
    for (var i = 0; doc && doc !== document && i < 32; i++) {
      var fe = null;
      try { fe = doc.defaultView && doc.defaultView.frameElement; } catch (_) { fe = null; }
      if (!fe) return "(frame this context cannot resolve)" + (parts.length ? " " + parts.join(" > ") : "");
      parts.unshift(cssPathish(fe));
      doc = fe.ownerDocument;
    }
    return parts.length ? parts.join(" > ") : null;
  };
  var describe = function (el, withHit) {
    var vis = visibilityOf(el), en = enabledOf(el), nm = accessibleName(el);
    var d = { ref: refFor(el), tag: el.tagName.toLowerCase(), role: roleOf(el), name: nm.name, nameFrom: nm.from };
    if (el.tagName === "INPUT") d.type = (el.getAttribute("type") || "text").toLowerCase();
    var tid = testIdOf(el);
    if (tid) d.testId = tid;
    var v = valueOf(el);
    if (v !== undefined) d.value = v;
    if (isSecretField(el)) d.secret = true;
    var fr = frameOf(el);
    if (fr) d.frame = fr;
    if (el.type === "checkbox" || el.type === "radio") d.checked = !!el.checked;
    d.visible = vis.visible;
    if (!vis.visible) d.hiddenBecause = vis.reasons;
    d.enabled = en.enabled;
    if (!en.enabled) d.disabledBecause = en.why;
    d.rect = roundRect(vis.rect);
    if (withHit) {
      var h = vis.visible ? hitTest(el) : { ok: false, reason: "not_visible" };
      var clickable = vis.visible && en.enabled && h.ok && !vis.inert && !vis.pointerEventsNone && isInteractive(el);
      d.clickable = clickable;
      if (h.ok) d.via = h.via;
      if (h.point) d.point = h.point;
      if (!clickable) d.blockedBy = !vis.visible ? "not visible" : !en.enabled ? "disabled" : vis.inert ? "inert" : vis.pointerEventsNone ? "pointer-events:none" : !h.ok ? h.reason : "not a control";
    }
    return d;
  };
  var snapshot = function (opts) {
    opts = opts || {};
    var t0 = now();
    var max = Math.max(1, Math.min(1500, opts.max || 400));
    var interactiveOnly = opts.interactiveOnly !== false;
    var hit = opts.hitTest !== false;
    var root = document.documentElement;
    if (!root) return { ok: false, detail: "the document has no root element yet" };
    pruneRefs();
    var kept = [], structure = [], considered = 0, structureCapped = false;
    var walk = walkDeep(root, function (el) {
      considered++;
      var kind = classify(el, !!opts.includeText);
      if (!kind) return;
      if (interactiveOnly && kind === "landmark") { if (structure.length < 60) structure.push(el); else structureCapped = true; return; }
      if (interactiveOnly && kind === "text") return;
      kept.push(el);
    });
    var counts = { returned: 0, matched: kept.length, considered: considered, interactive: 0, structure: structure.length, unnamed: 0, hidden: 0, obscured: 0, disabled: 0 };
    var elements = [];
    for (var i = 0; i < kept.length && i < max; i++) {
      var d;
      try { d = describe(kept[i], hit); } catch (e) { d = { ref: refFor(kept[i]), error: String(e) }; }
      var depth = 0;
      for (var p = composedParent(kept[i]); p; p = composedParent(p)) if (kept.indexOf(p) >= 0) depth++;
      d.depth = depth;
      if (isInteractive(kept[i])) counts.interactive++;
      if (!d.name && isInteractive(kept[i])) counts.unnamed++;
      if (d.visible === false) counts.hidden++;
      if (d.blockedBy === "obscured") counts.obscured++;
      if (d.enabled === false) counts.disabled++;
      elements.push(d);
    }
    counts.returned = elements.length;
    var outline = [];
    for (var si = 0; si < structure.length; si++) {
      try {
        var sel = structure[si], nm = accessibleName(sel), o = { role: roleOf(sel), name: nm.name, ref: refFor(sel) };
        if (/^H[1-6]$/.test(sel.tagName)) o.level = +sel.tagName[1];
        if (!nm.name) o.text = truncate(collapse(sel.textContent), 80);
        if (!visibilityOf(sel).visible) o.hidden = true;
        outline.push(o);
      } catch (_) {}
    }
    var warnings = [];
    if (counts.unnamed) warnings.push(counts.unnamed + " interactive element(s) have no accessible name \u2014 an agent cannot address them by name and a screen-reader user cannot use them at all. They are in the list with unnamed:true and are still addressable by their `ref`; a `testId`, where one is reported, is there to match the element against the app's source, not to address it \u2014 `act` takes refs only.");
    if (walk.capped) warnings.push("stopped walking the DOM after 30000 nodes \u2014 this snapshot does not cover the whole page");
    if (walk.framesSkipped) warnings.push(walk.framesSkipped + " cross-origin iframe(s) were skipped; nothing in this page's script context can see inside them");
    if (kept.length > elements.length) warnings.push("TRUNCATED: " + elements.length + " of " + kept.length + " matching elements are listed, in document order. This is NOT the whole page, and the cap is not something this transport can raise \u2014 narrow the page instead: navigate to a smaller view, close an overlay, or open the section you actually need and snapshot again.");
    if (interactiveOnly && structureCapped) warnings.push("the `structure` outline stops at 60 landmarks/headings; there are more on this page");
    if (!st.byElement) warnings.push("WeakMap is unavailable here, so refs could not be minted and `act` cannot be used");
    for (var n = 0; n < st.notes.length; n++) warnings.push(st.notes[n]);
    var out = { ok: true, url: location.href, title: document.title, readyState: document.readyState,
      viewport: { w: innerWidth, h: innerHeight, scrollX: Math.round(scrollX), scrollY: Math.round(scrollY), dpr: devicePixelRatio },
      counts: counts, truncated: kept.length > elements.length, scope: interactiveOnly ? "controls" : "controls+structure",
      elements: elements, structure: outline };
    if (interactiveOnly) out.note = "elements holds only controls (links, buttons, fields, anything with a test id); landmarks and headings are in structure. Pass interactiveOnly:false to list them as elements too.";
    out.warnings = warnings;
    out.tookMs = Math.round(now() - t0);
    out.driver = VERSION;
    return out;
  };
  var fire = function (el, type, init, Kind) {
    try {
      var C = Kind || Event;
      var ev = new C(type, Object.assign({ bubbles: true, cancelable: true, composed: true }, init || {}));
      var ok = el.dispatchEvent(ev);
      return ok ? null : type + " (defaultPrevented)";
    } catch (e) { return type + "!" + e; }
  };
  var gate = function (el, action, ref) {
    var refuse = function (o) { o.ok = false; o.action = action; o.ref = ref; return o; };
    var scrolled = false;
    if (!probePoint(el)) { try { el.scrollIntoView({ block: "center", inline: "center", behavior: "instant" }); scrolled = true; } catch (_) {} }
    var vis = visibilityOf(el);
    if (!vis.visible) return refuse({ reason: "not_visible", detail: "the element is not rendered: " + vis.reasons.join(", "), rect: roundRect(vis.rect), scrolled: scrolled });
    if (action !== "hover") {
      var en = enabledOf(el);
      if (!en.enabled) return refuse({ reason: "disabled", detail: en.why + " \u2014 " + (action === "click" ? "clicking" : action === "fill" ? "filling" : "acting on") + " it would prove nothing" });
    }
    if (vis.inert) return refuse({ reason: "inert", detail: "the element is inside an inert subtree, so a real pointer cannot reach it" });
    var h = hitTest(el);
    if (vis.pointerEventsNone) h = { ok: false, reason: "pointer_events_none", detail: "the element has pointer-events:none, so a real pointer passes straight through it to " + (h.hit ? cssPathish(h.hit) : "whatever is behind it"), point: h.point, rect: h.rect, hit: h.hit };
    if (!h.ok) return refuse({ reason: h.reason, detail: h.detail, by: short(h.hit), point: h.point, rect: h.rect, scrolled: scrolled,
      hint: "this is a finding, not a driver failure: a real pointer cannot reach the element either. Deal with what `by` names \u2014 dismiss the overlay, wait out the animation with waitFor({ref, state:\"clickable\"}), or scroll the right container \u2014 and act again." });
    return { pass: true, hit: h, scrolled: scrolled };
  };
  var TRUST_NOTE = "synthetic events carry isTrusted:false, which hard-blocks file pickers, clipboard, fullscreen and audio autoplay \u2014 those cannot be driven this way and are not broken";
  var KEYCODES = { Enter: 13, Tab: 9, Escape: 27, Backspace: 8, Delete: 46, ArrowUp: 38, ArrowDown: 40, ArrowLeft: 37, ArrowRight: 39, Home: 36, End: 35, PageUp: 33, PageDown: 34, " ": 32 };
  var keyCodeOf = function (k) {
    if (KEYCODES[k] !== undefined) return KEYCODES[k];
    if (k.length === 1) return k.toUpperCase().charCodeAt(0);
    var f = /^F(\d{1,2})$/.exec(k);
    return f ? 111 + (+f[1]) : 0;
  };
  var codeOf = function (k) {
    if (k === " ") return "Space";
    if (/^[a-zA-Z]$/.test(k)) return "Key" + k.toUpperCase();
    if (/^[0-9]$/.test(k)) return "Digit" + k;
    return k.length === 1 ? "" : k;
  };
  var parseKey = function (text) {
    if (!text) return { error: "no key given" };
    var parts = text.split("+");
    var key = parts.pop();
    if (key === "") {
      if (parts.length && parts[parts.length - 1] === "") { parts.pop(); key = "+"; }
      else return { error: "the key text ends with a dangling \"+\" \u2014 write the key after it, such as \"Ctrl+a\" (the plus key itself is \"Ctrl++\")" };
    }
    var mods = { ctrl: false, shift: false, alt: false, meta: false };
    for (var i = 0; i < parts.length; i++) {
      var m = parts[i].toLowerCase();
      if (!m) return { error: "an empty modifier in " + JSON.stringify(text) };
      if (m === "ctrl" || m === "control") mods.ctrl = true;
      else if (m === "shift") mods.shift = true;
      else if (m === "alt" || m === "option") mods.alt = true;
      else if (m === "meta" || m === "cmd" || m === "command" || m === "super") mods.meta = true;
      else return { error: "unknown modifier " + JSON.stringify(parts[i]) + " \u2014 use ctrl, shift, alt or meta" };
    }
    if (key === "Space") key = " ";
    return { key: key, mods: mods };
  };
  var setValue = function (el, v) {
    var proto = el.tagName === "TEXTAREA" ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    var d = Object.getOwnPropertyDescriptor(proto, "value");
    if (d && d.set) d.set.call(el, v); else el.value = v;
  };
  var actions = {
    click: function (el, ref) {
      var g = gate(el, "click", ref);
      if (!g.pass) return g;
      var p = g.hit.point, events = [];
      var mouse = function (type, buttons) {
        var init = { clientX: p.x, clientY: p.y, button: 0, buttons: buttons, pointerId: 1, pointerType: "mouse", isPrimary: true };
        var e = fire(el, type, init, type.indexOf("pointer") === 0 && typeof PointerEvent === "function" ? PointerEvent : MouseEvent);
        if (e) events.push(e);
      };
      mouse("pointerover", 0); mouse("mouseover", 0); mouse("pointermove", 0); mouse("mousemove", 0);
      mouse("pointerdown", 1); mouse("mousedown", 1);
      try { el.focus({ preventScroll: true }); } catch (_) {}
      mouse("pointerup", 0); mouse("mouseup", 0);
      var out = { ok: true, action: "click", ref: ref, target: short(el), hit: short(g.hit.hit), hitTest: "passed", point: p, scrolled: g.scrolled, isTrusted: false, events: events };
      try { if (typeof el.click === "function") el.click(); else { var e2 = fire(el, "click", {}, MouseEvent); if (e2) events.push(e2); } }
      catch (e) { out.ok = false; out.reason = "threw"; out.detail = String(e && (e.stack || e.message) || e); }
      if (g.hit.via === "ancestor") out.note = "the point resolved to an ancestor of the target (a wrapper or a <label>), which still delivers the click to the target";
      out.trustNote = TRUST_NOTE;
      return out;
    },
    hover: function (el, ref) {
      var g = gate(el, "hover", ref);
      if (!g.pass) return g;
      var events = [], p = g.hit.point;
      mapArr(["pointerover", "pointerenter", "mouseover", "mouseenter", "pointermove", "mousemove"], function (t) {
        var e = fire(el, t, { clientX: p.x, clientY: p.y, bubbles: t.indexOf("enter") < 0 }, MouseEvent);
        if (e) events.push(e);
      });
      return { ok: true, action: "hover", ref: ref, target: short(el), hitTest: "passed", point: p, scrolled: g.scrolled, events: events, note: "CSS :hover does not apply to synthetic events \u2014 only JS mouseover/mouseenter handlers ran" };
    },
    fill: function (el, ref, value) {
      value = value == null ? "" : String(value);
      var refuse = function (o) { o.ok = false; o.action = "fill"; o.ref = ref; return o; };
      var type = (el.getAttribute("type") || "").toLowerCase();
      if (el.tagName === "INPUT" && type === "file") return refuse({ reason: "untrusted_event", detail: "a file input's value can only be set by a trusted user gesture" });
      if (el.tagName === "INPUT" && (type === "checkbox" || type === "radio")) return refuse({ reason: "wrong_action", detail: "use act(\"click\") for a " + type + "; assigning .checked does not run the app's change handler", checked: !!el.checked });
      var g = gate(el, "fill", ref);
      if (!g.pass) return g;
      if (el.readOnly) return refuse({ reason: "readonly", detail: "the control is readOnly \u2014 a user could not type into it either" });
      try { el.focus({ preventScroll: true }); } catch (_) {}
      if (el.tagName === "SELECT") {
        var opts = Array.prototype.slice.call(el.options), pick = -1;
        for (var i = 0; i < opts.length; i++) if (opts[i].value === value) { pick = i; break; }
        if (pick < 0) for (var j = 0; j < opts.length; j++) if (collapse(opts[j].label || opts[j].text) === collapse(value)) { pick = j; break; }
        if (pick < 0) return refuse({ reason: "no_such_option", requested: value, options: mapArr(opts.slice(0, 40), function (o) { return { value: o.value, label: o.label || o.text }; }) });
        var sd = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value");
        if (sd && sd.set) sd.set.call(el, opts[pick].value); else el.value = opts[pick].value;
        fire(el, "input"); fire(el, "change");
        return { ok: true, action: "fill", ref: ref, requested: value, selectedIndex: el.selectedIndex, valueAfter: el.value, scrolled: g.scrolled, isTrusted: false };
      }
      if (el.isContentEditable) {
        var prevented = !!fire(el, "beforeinput", { inputType: "insertText", data: value }, typeof InputEvent === "function" ? InputEvent : Event);
        el.textContent = value;
        fire(el, "input", { inputType: "insertText", data: value }, typeof InputEvent === "function" ? InputEvent : Event);
        return { ok: true, action: "fill", ref: ref, surface: "contenteditable", requested: value, valueAfter: truncate(el.textContent, 200), matchedRequest: collapse(el.textContent) === collapse(value), beforeInputPrevented: prevented, isTrusted: false, note: "an editor with its own model may rewrite what was put here; read it back in a separate call" };
      }
      if (!("value" in el)) return refuse({ reason: "not_fillable", detail: "<" + el.tagName.toLowerCase() + "> has no value and is not contenteditable" });
      var secret = isSecretField(el);
      setValue(el, value);
      fire(el, "input", { inputType: "insertText", data: secret ? null : value }, typeof InputEvent === "function" ? InputEvent : Event);
      fire(el, "change");
      var after = String(el.value);
      var out = { ok: true, action: "fill", ref: ref, surface: el.tagName.toLowerCase(), valueAfter: secret ? "<" + after.length + " chars>" : truncate(after, 200), matchedRequest: after === value, scrolled: g.scrolled, isTrusted: false };
      if (!secret) out.requested = value;
      if (after !== value) out.note = "the value read back differs: a controlled component may not have re-rendered yet, or a mask rewrote it \u2014 confirm in a separate call";
      return out;
    },
    press: function (el, ref, value) {
      var k = parseKey(value == null ? "" : String(value));
      if (k.error) return { ok: false, action: "press", ref: ref || null, reason: "bad_key", detail: k.error };
      var target = el || (document.activeElement && document.activeElement !== document.documentElement ? document.activeElement : null) || document.body;
      if (!target) return { ok: false, action: "press", ref: ref || null, reason: "no_target", detail: "there is no element to press the key in" };
      var init = { key: k.key, code: codeOf(k.key), keyCode: keyCodeOf(k.key), which: keyCodeOf(k.key), ctrlKey: k.mods.ctrl, shiftKey: k.mods.shift, altKey: k.mods.alt, metaKey: k.mods.meta };
      var events = [], prevented = false;
      var down = fire(target, "keydown", init, KeyboardEvent);
      if (down) { events.push(down); prevented = down.indexOf("defaultPrevented") >= 0; }
      if (k.key.length === 1 && !k.mods.ctrl && !k.mods.meta) { var kp = fire(target, "keypress", init, KeyboardEvent); if (kp) events.push(kp); }
      var up = fire(target, "keyup", init, KeyboardEvent);
      if (up) events.push(up);
      var secret = isSecretField(target);
      var out = { ok: true, action: "press", ref: ref || null, key: (secret && k.key.length === 1) ? "<redacted>" : String(value), modifiers: k.mods, target: short(target), defaultPrevented: prevented, isTrusted: false, events: events };
      if (k.key.length === 1) out.note = "a synthetic key press inserts no text; use fill or type to change a field";
      else if (k.key === "Enter" && target.form && !prevented) out.note = "a synthetic Enter does not submit a form implicitly; click its submit button instead";
      if (!prevented) out.hint = "nothing prevented the key's default, so no handler claimed it";
      out.timingNote = "listeners that a render attaches run one task later; press again after a wait if the page had just changed";
      return out;
    },
    scrollIntoView: function (el, ref, value) {
      var before = roundRect(rectOf(el));
      try { el.scrollIntoView({ block: typeof value === "string" && value ? value : "center", inline: "center", behavior: "instant" }); } catch (_) {}
      var after = roundRect(rectOf(el));
      var inView = !!probePoint(el);
      var out = { ok: true, action: "scrollIntoView", ref: ref, rectBefore: before, rectAfter: after, moved: before.x !== after.x || before.y !== after.y, inViewport: inView };
      if (!inView) out.note = "the element is still outside the viewport";
      return out;
    },
    focus: function (el, ref) {
      if (typeof el.focus !== "function") return { ok: false, action: "focus", ref: ref, reason: "not_focusable", detail: "the element has no focus method" };
      var previous = document.activeElement;
      try { el.focus({ preventScroll: true }); } catch (_) {}
      var active = document.activeElement;
      for (var i = 0; i < 16 && active && active.shadowRoot && active.shadowRoot.activeElement; i++) active = active.shadowRoot.activeElement;
      if (active === el) return { ok: true, action: "focus", ref: ref, focused: true, target: short(el), previous: short(previous), activeElement: short(active) };
      return { ok: false, action: "focus", ref: ref, reason: "focus_refused", detail: "the element did not take the focus: it is not focusable (no tabindex, disabled, or not a control)", activeElement: short(active) };
    }
  };
  var act = function (action, ref, value) {
    try {
      if (!Object.prototype.hasOwnProperty.call(actions, action)) return { ok: false, reason: "unknown_action", detail: "action must be one of: click, fill, press, hover, scrollIntoView, focus", got: String(action) };
      var r = resolve(ref);
      if (r.error) { r.error.action = action; return r.error; }
      if (!r.el && action !== "press") return { ok: false, action: action, reason: "no_ref", detail: action + " needs a ref from snapshot()" };
      return actions[action](r.el || null, ref, value);
    } catch (e) { return { ok: false, action: action, reason: "driver_threw", detail: String(e && (e.stack || e.message) || e) }; }
  };
  var observe = function (spec) {
    if (spec.idle === true || spec.state === "idle") {
      var quiet = spec.quietMs || 500, t = now();
      var dom = t - st.lastMutationAt, net = t - st.lastNetworkAt, inflight = st.fetchInflight + st.xhrInflight;
      return { held: inflight === 0 && dom >= quiet && net >= quiet, detail: { domQuietMs: Math.round(dom), networkQuietMs: Math.round(net), inflightRequests: inflight, mutations: st.mutationCount, networkEvents: st.networkEvents, quietThresholdMs: quiet, instrumentation: st.installMode } };
    }
    var state = spec.state || "visible";
    if (spec.ref) {
      var el = elementFor(spec.ref);
      var gone = !el || !el.isConnected;
      if (state === "detached") return { held: gone, detail: { detached: gone } };
      if (gone) return { held: false, detail: { error: "the ref is stale or unknown" } };
      var vis = visibilityOf(el), en = enabledOf(el);
      var seen = { visible: vis.visible, enabled: en.enabled };
      if (state === "visible") return { held: vis.visible, detail: seen };
      if (state === "hidden") return { held: !vis.visible, detail: seen };
      if (state === "enabled") return { held: en.enabled, detail: seen };
      if (state === "disabled") return { held: !en.enabled, detail: seen };
      if (state === "clickable") { var h = hitTest(el); return { held: h.ok && vis.visible && en.enabled && !vis.inert && !vis.pointerEventsNone, detail: seen }; }
      return { held: false, detail: { error: "unknown state " + JSON.stringify(state) + " for a ref" } };
    }
    if (spec.selector) {
      try { document.querySelector(spec.selector); } catch (e) { return { held: false, detail: { error: "bad selector: " + e } }; }
      var found = [];
      walkDeep(document.documentElement, function (e) { if (matches(e, spec.selector)) found.push(e); return found.length < 20; });
      var anyVisible = filterArr(found, function (e) { return visibilityOf(e).visible; }).length > 0;
      var d = { matches: found.length, visible: anyVisible };
      if (state === "present") return { held: found.length > 0, detail: d };
      if (state === "absent") return { held: found.length === 0, detail: d };
      if (state === "hidden") return { held: !anyVisible, detail: d };
      return { held: anyVisible, detail: d };
    }
    if (typeof spec.text === "string") {
      var want = spec.matchCase ? spec.text : spec.text.toLowerCase(), hits = [];
      walkDeep(document.body || document.documentElement, function (e) {
        for (var c = e.firstChild; c; c = c.nextSibling)
          if (c.nodeType === 3) { var t = spec.matchCase ? c.data : c.data.toLowerCase(); if (t.indexOf(want) >= 0) { hits.push(e); break; } }
        return hits.length < 10;
      });
      if (!hits.length) walkDeep(document.body || document.documentElement, function (e) {
        var vals = [e.getAttribute("aria-label"), e.getAttribute("title"), e.getAttribute("placeholder")];
        if ("value" in e && !isSecretField(e) && e.tagName !== "BUTTON") vals.push(e.value);
        for (var i = 0; i < vals.length; i++) if (vals[i]) { var v = spec.matchCase ? String(vals[i]) : String(vals[i]).toLowerCase(); if (v.indexOf(want) >= 0) { hits.push(e); break; } }
        return hits.length < 10;
      });
      var visible = filterArr(hits, function (e) { return visibilityOf(e).visible; });
      var sample = mapArr(hits.slice(0, 3), function (e) { return { text: truncate(collapse(e.textContent), 80), visible: visibilityOf(e).visible, path: cssPathish(e), ref: refFor(e) }; });
      var td = { matches: hits.length, visible: visible.length, sample: sample };
      if (state === "present") return { held: hits.length > 0, detail: td };
      if (state === "absent") return { held: hits.length === 0, detail: td };
      if (state === "hidden") return { held: visible.length === 0, detail: td };
      return { held: visible.length > 0, detail: td };
    }
    return { held: false, detail: { error: "a spec is {idle:true}, {ref, state?}, {selector, state?} or {text, state?, matchCase?}; got keys " + JSON.stringify(Object.keys(spec)) } };
  };
  var waitFor = async function (spec, timeoutMs) {
    if (typeof spec === "string") spec = { text: spec };
    if (!spec || typeof spec !== "object") return { ok: false, reason: "bad_spec", detail: "a spec is an object or a text" };
    var limit = Math.max(1, Math.min(120000, timeoutMs || 5000));
    var t0 = now(), polls = 0, seen;
    for (;;) {
      polls++;
      try { seen = observe(spec); } catch (e) { seen = { held: false, detail: { error: String(e) } }; }
      if (seen.held) return { ok: true, matched: true, timedOut: false, waitedMs: Math.round(now() - t0), polls: polls, spec: spec, detail: seen.detail };
      if (now() - t0 >= limit) break;
      await sleep(50);
    }
    return { ok: true, matched: false, timedOut: true, waitedMs: Math.round(now() - t0), polls: polls, spec: spec, lastSeen: seen.detail, detail: "the condition never held within " + limit + "ms. Check lastSeen for what the page showed at the end, and take a snapshot before waiting again." };
  };
  var find = function (query, opts) {
    var q = collapse(query).toLowerCase();
    if (!q) return { ok: false, detail: "find() needs a query" };
    var snap = snapshot({ max: 1500, hitTest: true, interactiveOnly: !(opts && opts.interactiveOnly === false) });
    if (!snap.ok) return snap;
    var found = filterArr(snap.elements, function (d) { return [d.name, d.testId, d.role, d.tag].join(" ").toLowerCase().indexOf(q) >= 0; }).slice(0, 20);
    var out = { ok: true, query: q, url: snap.url, title: snap.title, matches: found, searched: snap.elements.length, truncated: snap.truncated };
    if (!found.length) out.note = "nothing matched; take a snapshot to see what the page holds";
    return out;
  };
  var driver = { VERSION: VERSION, _state: st, snapshot: snapshot, waitFor: waitFor, act: act, find: find,
    describe: function (ref) {
      try {
        var r = resolve(ref);
        if (r.error) return r.error;
        if (!r.el) return { ok: false, reason: "no_ref" };
        var el = r.el, scrolled = false;
        if (!probePoint(el)) { try { el.scrollIntoView({ block: "center", inline: "center", behavior: "instant" }); scrolled = true; } catch (_) {} }
        var d = describe(el, true);
        d.ok = true;
        d.scrolled = scrolled;
        d.html = htmlExcerpt(el);
        if (d.via === "ancestor" && d.clickable) {
          d.clickable = false;
          d.clickableSynthetically = true;
          d.blockedBy = "hit_via_ancestor";
          d.notActionable = "the point on this element is painted by an ancestor (a wrapper or a <label>), so a click aimed at those coordinates would be delivered to the ancestor, not here. Use the synthetic path, which activates the element directly.";
        }
        return d;
      } catch (e) { return { ok: false, error: String(e && (e.stack || e.message) || e), where: "describe" }; }
    },
    status: function () {
      var t = now();
      return { ok: true, driver: VERSION, installMode: st.installMode, installedMsAgo: Math.round(t - st.installedAt), refsMinted: st.seq,
        url: String(location.href), title: String(document.title), readyState: String(document.readyState),
        quiescence: { domQuietMs: Math.round(t - st.lastMutationAt), networkQuietMs: Math.round(t - st.lastNetworkAt), inflightRequests: st.fetchInflight + st.xhrInflight, mutations: st.mutationCount, fetchWrapped: !!st.fetchWrapped },
        notes: st.notes.slice() };
    } };
  try { Object.defineProperty(window, "__rezDriver", { value: driver, writable: true, configurable: true, enumerable: false }); }
  catch (_) { window.__rezDriver = driver; }
})();
)JS";

// The click's aim: the driver's description of the element, turned into a
// point inside the viewport. %REF% is the ref as a JSON string.
extern const std::string_view kAimTemplate = R"JS((function () {
  var d = __rezDriver.describe(%REF%);
  if (!d || d.ok !== true) return d || { ok: false, reason: "describe_failed" };
  if (d.frame) return { ok: false, reason: "in_frame", ref: d.ref, frame: d.frame, detail: "the element is inside a frame, so its rect is in that frame's coordinates and a native click aimed with it would land somewhere else in the parent page" };
  if (d.clickable !== true) return d;
  if (d.point && typeof d.point.x === "number") { d.x = d.point.x; d.y = d.point.y; return d; }
  var r = d.rect;
  if (!r) return d;
  var left = Math.max(r.x, 0), top = Math.max(r.y, 0), right = Math.min(r.x + r.w, innerWidth), bottom = Math.min(r.y + r.h, innerHeight);
  if (right <= left || bottom <= top) return d;
  d.x = (left + right) / 2;
  d.y = (top + bottom) / 2;
  return d;
})())JS";

// Arms a recorder of the key and input events that reach the page, each
// with whether it was trusted and went to a field holding a secret.
extern const std::string_view kRecorderArm = R"JS(
var r = window.__rezNativeInput;
if (!r) {
  r = { seen: [], armed: false };
  var note = function (e) {
    try {
      if (!r.armed || r.seen.length >= 24) return;
      var t = e.target;
      r.seen.push({ type: e.type, isTrusted: e.isTrusted === true,
        x: typeof e.clientX === "number" ? e.clientX : null, y: typeof e.clientY === "number" ? e.clientY : null,
        key: typeof e.key === "string" ? e.key : null,
        tag: t && typeof t.tagName === "string" ? t.tagName.toLowerCase() : null, secret: rezIsSecretEl(t) });
    } catch (_) {}
  };
  var types = ["pointerdown", "mousedown", "click", "keydown", "input"];
  for (var i = 0; i < types.length; i++) window.addEventListener(types[i], note, true);
  window.__rezNativeInput = r;
}
r.seen = [];
r.armed = true;
return String(location.href);
)JS";

// What the recorder saw so far, the recorder left armed; gone when the
// document that held it was replaced.
extern const std::string_view kRecorderPeek = R"JS(
var r = window.__rezNativeInput;
if (!r) return { gone: true };
return { gone: false, armed: r.armed === true, url: String(location.href), seen: r.seen.slice() };
)JS";

// Disarms the recorder without removing it. The listeners stay on the window and do nothing while
// armed is false, so the next arming in the same document reuses them instead of adding a second
// set that would record each event twice. The list is emptied as well, so keys that were recorded
// do not remain in the page for its scripts to read. In a document that has no recorder it changes
// nothing and still answers true. Like the other recorder texts it is a function body with its own
// return and needs a function around it.
extern const std::string_view kRecorderStop = R"JS(
var r = window.__rezNativeInput;
if (r) { r.armed = false; r.seen = []; }
return true;
)JS";

}  // namespace rez::browser_api::js
