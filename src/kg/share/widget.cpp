// The chat page a share's readers open (GET …/widget?t=<token>): one
// self-contained document, embeddable in any site's frame.
#include "kg/share/share.hpp"

namespace rez::share {

namespace {

// The script reads the share id from the second last path segment and the token from t, which it
// sends on as a bearer header. A submit posts the question; a reply with done false starts polling
// every 1.5 seconds, and the page gives up after 120 seconds. The busy flag blocks a second
// question until done() clears it, and jobId is kept so that the next question names the same job.
// Answers and refs are set through textContent, so markup in them shows as plain text. The page
// posts its height to the parent frame so that the embedding site can resize it.
constexpr std::string_view kWidgetHtml = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ask</title>
<style>
:root{--bg:#ffffff;--fg:#1a1a1a;--muted:#6b7280;--border:#e5e7eb;--me-bg:#eef2ff;--me-fg:#1e1b4b;--ans-bg:#f8fafc;--ans-fg:#1a1a1a;--accent:#4f46e5;--accent-fg:#ffffff;--ref-bg:#f1f5f9;--err:#dc2626}
@media (prefers-color-scheme: dark){:root{--bg:#16171a;--fg:#e6e6e6;--muted:#9aa0a6;--border:#2a2b2f;--me-bg:#2b2a52;--me-fg:#e6e6e6;--ans-bg:#202226;--ans-fg:#e6e6e6;--accent:#7c7ff2;--accent-fg:#101014;--ref-bg:#202226;--err:#f87171}}
html,body{margin:0;height:100%}
body{background:var(--bg);color:var(--fg);font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;display:flex;flex-direction:column;min-height:240px;height:100vh}
#log{flex:1;overflow-y:auto;padding:12px;display:flex;flex-direction:column;gap:8px}
.b{max-width:85%;padding:8px 10px;border-radius:10px;white-space:pre-wrap;word-wrap:break-word}
.me{align-self:flex-end;background:var(--me-bg);color:var(--me-fg)}
.ans{align-self:flex-start;background:var(--ans-bg);color:var(--ans-fg);border:1px solid var(--border)}
.pending{color:var(--muted);font-style:italic}
.err{color:var(--err)}
.ref{font-size:12px;margin-top:4px;padding:2px 6px;border-radius:4px;background:var(--ref-bg);color:var(--muted)}
form{display:flex;gap:8px;padding:10px;border-top:1px solid var(--border)}
input{flex:1;padding:8px;border:1px solid var(--border);border-radius:8px;background:var(--bg);color:var(--fg);font:inherit}
button{padding:8px 14px;border:0;border-radius:8px;background:var(--accent);color:var(--accent-fg);font:inherit;cursor:pointer}
button:disabled{opacity:.6;cursor:default}
</style>
</head>
<body>
<div id="log"></div>
<form id="f"><input id="q" placeholder="Ask this project…" autocomplete="off"><button id="go" type="submit">Ask</button></form>
<script>
(function(){
var parts=location.pathname.split('/');var sid=decodeURIComponent(parts[parts.length-2]||'');
var token=new URLSearchParams(location.search).get('t')||'';
var log=document.getElementById('log'),form=document.getElementById('f'),q=document.getElementById('q'),go=document.getElementById('go');
var jobId=null,pending=null,busy=false;
function height(){try{parent.postMessage({type:'rez-ask:height',height:document.documentElement.scrollHeight},'*');}catch(e){}}
function bubble(cls,text){var d=document.createElement('div');d.className='b '+cls;d.textContent=text;log.appendChild(d);log.scrollTop=log.scrollHeight;height();return d;}
function done(){busy=false;go.disabled=false;if(pending){pending.remove();pending=null;}}
function fail(text){done();bubble('ans err',text);}
function headers(){return {'Authorization':'Bearer '+token,'content-type':'application/json'};}
function show(a){done();if(a.jobId)jobId=a.jobId;var d=bubble(a.error?'ans err':'ans',a.error||a.answer||'(no answer)');
if(!a.error&&a.refs&&a.refs.length){a.refs.forEach(function(r){var t=r.title||'';if(r.path){t+=' · '+r.path;if(r.line!=null){t+=':'+r.line;if(r.endLine!=null&&r.endLine!==r.line)t+='-'+r.endLine;}}var e=document.createElement('div');e.className='ref';e.textContent=t;d.appendChild(e);});height();}}
function handle(res,since){return res.json().catch(function(){return {};}).then(function(a){
if(!res.ok){fail(a.error||'Something went wrong.');return;}
if(a.done===false){if(a.jobId)jobId=a.jobId;poll(since||Date.now());return;}show(a);});}
function poll(since){if(Date.now()-since>120000){fail('Still working — try asking again in a moment.');return;}
fetch('/api/public/ask/'+encodeURIComponent(sid)+'/'+encodeURIComponent(jobId),{headers:headers()})
.then(function(r){return r.json().catch(function(){return {};}).then(function(a){
if(!r.ok){fail(a.error||'Something went wrong.');return;}
if(a.done===false){setTimeout(function(){poll(since);},1500);return;}show(a);});},function(){fail('Could not reach the server.');});}
form.addEventListener('submit',function(ev){ev.preventDefault();var text=q.value.trim();if(!text||busy)return;
q.value='';bubble('me',text);busy=true;go.disabled=true;pending=bubble('ans pending','Thinking…');
var body={q:text};if(jobId)body.jobId=jobId;
fetch('/api/public/ask/'+encodeURIComponent(sid),{method:'POST',headers:headers(),body:JSON.stringify(body)})
.then(function(r){return handle(r);},function(){fail('Could not reach the server.');});});
window.addEventListener('load',height);if(window.ResizeObserver)new ResizeObserver(height).observe(document.body);height();
})();
</script>
</body>
</html>
)HTML";

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole run and
// nothing is copied. The text is the same for every share and nothing is filled in, so whether a
// share exists and its token fits has to be decided before this is served. The script depends on
// the route keeping the id just before the last segment, and on the reply fields done, jobId,
// answer, error and refs. Each ref is shown from title, path, line and endLine; renaming one
// elsewhere leaves it out of the page without an error.
std::string_view widget_html() { return kWidgetHtml; }

}  // namespace rez::share
