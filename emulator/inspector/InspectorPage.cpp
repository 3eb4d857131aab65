// The inspector page's HTML, CSS and JavaScript, built into the emulator (see Inspector.h).
//
// One page with a tab per kind of data (the address's #fragment names it). The script renders
// every value with textContent (never as markup), sends the admin token only as an
// Authorization header to /_/api/..., and keeps it in the tab's sessionStorage.
#include "inspector/Inspector.h"

namespace palvora::emulator {

// The script finds its places here by id and data attribute, so markup and script must change
// together. Each name in the script's TABS needs a section with id "tab-" plus that name: showTab
// sets hidden on all seven, and a missing one would throw. A data-count value is used as a key
// into the application's entry from /_/api/apps, and a data-list value must match a key of
// state.offsets. The objects table keeps an empty heading row because renderObjects fills it from
// the fields found. Sign-in and main both start hidden, until start() or signIn() reveals one. The
// raw string ends at its "page" delimiter, so quotes need no escapes.
const char* const kInspectorHtml = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>palvora-emulator inspector</title>
<link rel="icon" href="/_/favicon.svg" type="image/svg+xml">
<link rel="stylesheet" href="/_/inspector.css">
<script src="/_/inspector.js" defer></script>
</head>
<body>
<header>
  <h1><span class="wide">palvora-emulator </span>inspector</h1>
  <label>application <select id="app"></select></label>
  <span id="status" role="status"></span>
  <button type="button" id="signout" hidden>forget token</button>
</header>

<section id="signin" hidden>
  <h2>Admin token</h2>
  <p>The emulator prints it at start as <code>admin token: TOKEN</code> (and <code>exec</code>
  passes it on as <code>PALVORA_ADMIN_TOKEN</code>). It is kept in this tab only.</p>
  <form id="signin-form">
    <input type="password" id="token-input" autocomplete="off" spellcheck="false" aria-label="admin token">
    <button type="submit">open</button>
  </form>
  <p id="signin-error" class="error"></p>
</section>

<div id="main" hidden>
  <nav id="tabs" aria-label="what to show">
    <a href="#objects" data-tab="objects">Objects <span class="count" data-count="objects"></span></a>
    <a href="#accounts" data-tab="accounts">Accounts <span class="count" data-count="accounts"></span></a>
    <a href="#devices" data-tab="devices">Devices and groups <span class="count" data-count="devices"></span></a>
    <a href="#pushes" data-tab="pushes">Pushes <span class="count" data-count="pushes"></span></a>
    <a href="#photos" data-tab="photos">Photos <span class="count" data-count="photos"></span></a>
    <a href="#requests" data-tab="requests">Requests</a>
    <a href="#actions" data-tab="actions">Actions</a>
  </nav>

  <main>
    <section id="tab-objects" class="tab">
      <div class="objects">
        <div class="names-pane">
          <h2>Names</h2>
          <ul id="names" class="choices"></ul>
        </div>
        <div class="table-pane">
          <div class="toolbar">
            <h2 id="objects-title">Objects</h2>
            <input type="search" id="object-search" placeholder="search paths and JSON" aria-label="search paths and JSON" maxlength="200" spellcheck="false">
          </div>
          <div class="clip">
            <table id="objects">
              <thead><tr></tr></thead>
              <tbody></tbody>
            </table>
          </div>
          <p id="objects-empty" class="muted"></p>
          <div class="pager" data-list="objects"></div>
        </div>
        <aside id="json-pane" class="json-pane" aria-label="the chosen object">
          <div class="toolbar">
            <h2 id="object-path">JSON</h2>
            <button type="button" id="delete-object" class="danger" hidden>delete</button>
          </div>
          <p id="object-meta" class="muted">Choose a row to see its JSON.</p>
          <pre id="object-json"></pre>
        </aside>
      </div>
    </section>

    <section id="tab-accounts" class="tab" hidden>
      <h2>Accounts</h2>
      <div class="scroll">
        <table id="accounts">
          <thead><tr><th>e-mail</th><th>nickname</th><th>name</th><th>surname</th>
            <th>social ids</th><th>active</th><th>created</th><th>id</th></tr></thead>
          <tbody></tbody>
        </table>
      </div>
      <div class="pager" data-list="accounts"></div>
    </section>

    <section id="tab-devices" class="tab" hidden>
      <h2>Devices</h2>
      <div class="scroll">
        <table id="devices">
          <thead><tr><th>channel</th><th>groups</th><th>registered</th><th>regId</th></tr></thead>
          <tbody></tbody>
        </table>
      </div>
      <div class="pager" data-list="devices"></div>
      <h2>Device groups</h2>
      <ul id="groups" class="inline"></ul>
    </section>

    <section id="tab-pushes" class="tab" hidden>
      <h2>Recorded pushes</h2>
      <div class="scroll">
        <table id="pushes">
          <thead><tr><th>sent</th><th>message</th><th>channels</th><th>device groups</th>
            <th>results</th></tr></thead>
          <tbody></tbody>
        </table>
      </div>
      <div class="pager" data-list="pushes"></div>
    </section>

    <section id="tab-photos" class="tab" hidden>
      <h2>Photos</h2>
      <div id="photos" class="thumbs"></div>
      <div class="pager" data-list="photos"></div>
    </section>

    <section id="tab-requests" class="tab" hidden>
      <div class="toolbar">
        <h2>Last requests</h2>
        <label><input type="checkbox" id="errors-only"> errors only</label>
        <input type="search" id="request-path" placeholder="path contains" aria-label="path contains" spellcheck="false">
        <span id="requests-shown" class="muted"></span>
      </div>
      <table id="requests" class="log">
        <thead><tr><th>time</th><th>request</th><th>target</th></tr></thead>
        <tbody></tbody>
      </table>
    </section>

    <section id="tab-actions" class="tab" hidden>
      <p id="action-result" role="status"></p>
      <div class="cards">
        <div class="card">
          <h2>Reset the application</h2>
          <p>Deletes every object, account, session, device, push record and photo of
          <strong id="reset-name"></strong>.</p>
          <button type="button" id="reset-app" class="danger">reset</button>
        </div>
        <div class="card">
          <h2>Test user</h2>
          <p>A security token for a user id (made up when left empty), as <code>/admin/users</code> makes.</p>
          <form id="user-form" class="row">
            <input id="user-id" placeholder="user id (optional)" aria-label="user id" maxlength="128" spellcheck="false">
            <button type="submit">make token</button>
          </form>
          <dl id="user-token" class="pairs"></dl>
        </div>
        <div class="card wide">
          <h2>Faults</h2>
          <p>The next requests to a path fail as chosen (<code>/admin/faults</code>).</p>
          <form id="fault-form" class="row">
            <input id="fault-path" placeholder="/social/rest/content/get" aria-label="path" required spellcheck="false">
            <select id="fault-mode" aria-label="mode">
              <option value="unavailable">unavailable (503)</option>
              <option value="busy">busy (429)</option>
              <option value="drop">drop</option>
              <option value="stall">stall</option>
              <option value="truncate">truncate</option>
            </select>
            <label>count <input id="fault-count" type="number" min="1" max="1000" value="1"></label>
            <label>stall ms <input id="fault-ms" type="number" min="0" max="600000" value="30000"></label>
            <label>Retry-After <input id="fault-retry" type="number" min="0" max="86400" placeholder="none"></label>
            <button type="submit">arm</button>
          </form>
          <table id="faults">
            <thead><tr><th>path</th><th>mode</th><th>requests left</th></tr></thead>
            <tbody></tbody>
          </table>
          <p id="faults-empty" class="muted">No fault is armed.</p>
          <button type="button" id="clear-faults">clear every fault</button>
        </div>
      </div>
    </section>
  </main>
</div>
</body>
</html>
)page";

// Loaded as a separate image rather than inlined in the page, so the xmlns attribute is required:
// without it a browser would not treat the XML as SVG. The circle of radius 6 centred at 8 in a
// 16-unit box spans 2 to 14, which leaves a margin of 2 on each side.
const char* const kInspectorIcon =
    R"page(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><circle cx="8" cy="8" r="6" fill="#3b82f6"/></svg>)page";

// The script shows and hides elements through the hidden attribute alone. The [hidden] rule needs
// !important because an author rule such as "#main { display: grid }" would otherwise override the
// browser's own display: none. --header is the height of the sticky header and also the offset at
// which tabs, side panes and table headings stick, so change the variable, not one of its uses.
// Header z-index 2 over heading z-index 1 keeps scrolled table headings beneath it. At 1000px or
// less the JSON pane swaps top for bottom: 0, and its 40vh limit leaves room for the table above.
const char* const kInspectorCss = R"page(
:root { color-scheme: light dark; --line: #8884; --muted: #777; --pick: #3b82f633;
  --header: 2.75rem; --danger: #c62828; }
* { box-sizing: border-box; }
[hidden] { display: none !important; }
body { font: 14px/1.4 system-ui, sans-serif; margin: 0; }
header { display: flex; gap: 1em; align-items: center; height: var(--header); padding: 0 1em;
  border-bottom: 1px solid var(--line); position: sticky; top: 0; z-index: 2; background: Canvas; }
header h1 { font-size: 1.1em; margin: 0; white-space: nowrap; }
header label, header button { white-space: nowrap; }
#status { color: var(--muted); margin-left: auto; white-space: nowrap; overflow: hidden;
  text-overflow: ellipsis; min-width: 0; }
#signin { padding: 0 1em 2em; }
#main { display: grid; grid-template-columns: 12em minmax(0, 1fr); }
#tabs { position: sticky; top: var(--header); align-self: start; display: flex;
  flex-direction: column; padding: .75em .5em; gap: .1em; }
#tabs a { padding: .35em .6em; border-radius: .3em; color: inherit; text-decoration: none;
  white-space: nowrap; }
#tabs a:hover { background: #8882; }
#tabs a.active { background: var(--pick); font-weight: 600; }
.count { color: var(--muted); font-weight: normal; font-variant-numeric: tabular-nums; }
main { padding: .5em 1em 2em; min-width: 0; }
h2 { font-size: 1.05em; margin: .6em 0 .4em; }
.muted { color: var(--muted); }
.error, .status-error { color: var(--danger); }
.toolbar { display: flex; flex-wrap: wrap; gap: .5em 1em; align-items: center; }
.toolbar h2 { margin-right: auto; }
input, select, button { font: inherit; }
input[type=search] { min-width: 14em; }
button { cursor: pointer; }
button.danger { color: var(--danger); }
button.confirming { background: var(--danger); color: #fff; }

.objects { display: grid; grid-template-columns: minmax(8em, 11em) minmax(0, 1fr) minmax(20em, 30%);
  gap: 1em; align-items: start; }
.names-pane, .json-pane { position: sticky; top: calc(var(--header) + .5em);
  max-height: calc(100vh - var(--header) - 4em); overflow: auto; }
.json-pane { border: 1px solid var(--line); border-radius: .3em; padding: 0 .6em .6em;
  background: Canvas; }
.json-pane .toolbar { position: sticky; top: 0; background: Canvas; }
pre { background: #8881; padding: .5em; margin: 0; white-space: pre-wrap;
  overflow-wrap: anywhere; font-size: 12.5px; }

.scroll { overflow-x: auto; }
/* Not a scroll container, so that the table's heading row can stay in view. */
.clip { overflow-x: clip; }
#objects thead th, #requests thead th { position: sticky; top: var(--header); z-index: 1;
  background: Canvas; box-shadow: 0 1px 0 var(--line); }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .2em .6em; border-bottom: 1px solid var(--line);
  vertical-align: top; overflow-wrap: break-word; }
th { font-weight: 600; white-space: nowrap; }
td.nowrap, td.num, span.nowrap { white-space: nowrap; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
td.long { overflow-wrap: anywhere; min-width: 8em; }
td.field { max-width: 22em; }
tbody tr.pickable { cursor: pointer; }
tbody tr.pickable:hover, tr.picked, .choices button.picked { background: var(--pick); }
.choices { list-style: none; padding: 0; margin: 0; }
.choices button { width: 100%; text-align: left; border: 0; background: none; padding: .25em .4em;
  color: inherit; border-radius: .3em; overflow-wrap: anywhere; }
.inline { list-style: none; padding: 0; display: flex; flex-wrap: wrap; gap: .5em 1.5em; }

table.log { font: 12.5px/1.45 ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
table.log td { border-bottom-color: #8882; padding: .05em .6em; }
table.log td.request { white-space: pre; }
table.log td.target { overflow-wrap: anywhere; width: 100%; }
table.log tr.error td { color: var(--danger); }

.thumbs { display: flex; flex-wrap: wrap; gap: .75em; }
.thumbs figure { margin: 0; text-align: center; font-size: .8em; color: var(--muted); }
.thumbs img { display: block; max-width: 100px; max-height: 100px; border: 1px solid var(--line); }
.pager { display: flex; gap: .5em; align-items: center; margin-top: .4em; color: var(--muted); }

.cards { display: grid; grid-template-columns: repeat(auto-fill, minmax(22em, 1fr)); gap: 1em; }
.card { border: 1px solid var(--line); border-radius: .3em; padding: 0 1em 1em; }
.card.wide { grid-column: 1 / -1; }
.row { display: flex; flex-wrap: wrap; gap: .5em; align-items: center; }
.row input[type=number] { width: 6.5em; }
#fault-path { min-width: 18em; flex: 1; }
.pairs { display: grid; grid-template-columns: max-content minmax(0, 1fr); gap: .2em 1em; }
.pairs dt { color: var(--muted); }
.pairs dd { margin: 0; font-family: ui-monospace, monospace; overflow-wrap: anywhere;
  user-select: all; }
#faults { margin: .5em 0; }
#action-result:empty { display: none; }
#action-result { padding: .4em .8em; border-radius: .3em; background: var(--pick); }

/* Narrow windows: the tabs above, the names as a row of buttons, the JSON pane at the bottom
   of the window while the table scrolls above it. */
@media (max-width: 1000px) {
  #main { grid-template-columns: minmax(0, 1fr); }
  #tabs { position: static; flex-direction: row; flex-wrap: wrap;
    border-bottom: 1px solid var(--line); padding: .3em .5em; }
  .objects { grid-template-columns: minmax(0, 1fr); }
  .names-pane { position: static; max-height: none; }
  .names-pane h2 { display: none; }
  .choices { display: flex; flex-wrap: wrap; gap: .3em; }
  .choices li { flex: none; }
  .choices button { width: auto; border: 1px solid var(--line); }
  .json-pane { position: sticky; top: auto; bottom: 0; max-height: 40vh;
    box-shadow: 0 -4px 12px #0003; }
  header { gap: .75em; }
  header .wide { display: none; }
}
)page";

// refresh() drives everything: it reads apps first, since renderApps picks state.app when the
// chosen site is gone, then requests after lastSeq, then the open tab, and re-arms its timer
// POLL_MS after finishing. Clearing the timer again before arming leaves one timer when a click
// started an overlapping refresh. update() skips rendering when the JSON is unchanged, so a change
// held only in state, such as the picked row, must delete its state.shown entry first. A 401 or
// 403 ends polling through signIn; other failures show a status and retry. With offset 50 and 50
// of 120 rows, pager shows "51-100 of 120".
const char* const kInspectorJs = R"page('use strict';
(() => {
  const TOKEN_KEY = 'palvora-inspector-admin-token';
  const POLL_MS = 1000;
  const FETCH_LIMIT_MS = 5000;
  const PAGE = 50;
  const KEPT_REQUESTS = 500;
  const TABS = ['objects', 'accounts', 'devices', 'pushes', 'photos', 'requests', 'actions'];

  const state = {
    token: null,
    app: null,
    apps: [],
    tab: 'objects',
    name: null,
    path: null,
    search: '',
    offsets: { objects: 0, accounts: 0, devices: 0, pushes: 0, photos: 0 },
    lastSeq: 0,
    requests: [],
    shown: {},
    timer: null,
  };

  const $ = (id) => document.getElementById(id);

  // An element with text (always as text, never as markup).
  function el(tag, text, className) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (className) node.className = className;
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // A table row; each cell is a text, [text, className] or a ready <td>.
  function row(cells) {
    const tr = document.createElement('tr');
    for (const cell of cells) {
      if (cell instanceof Node) tr.appendChild(cell);
      else if (Array.isArray(cell)) tr.appendChild(el('td', cell[0], cell[1]));
      else tr.appendChild(el('td', cell));
    }
    return tr;
  }

  function text(value) {
    if (value === null || value === undefined) return '';
    if (typeof value === 'string') return value;
    return JSON.stringify(value);
  }

  // "2026-12-21T03:21:09.123Z" as "2026-12-21 03:21:09" (UTC, as stored).
  function date(value) {
    return typeof value === 'string' ? value.replace('T', ' ').replace(/\.\d+Z$/, '') : text(value);
  }

  // A table cell with a date: it may wrap between the day and the time, never inside them.
  function dateCell(value) {
    const td = document.createElement('td');
    date(value).split(' ').forEach((part, i) => {
      if (i) td.appendChild(document.createTextNode(' '));
      td.appendChild(el('span', part, 'nowrap'));
    });
    return td;
  }

  // A cell with an id or a token: on one line, unless it is too long for that.
  function keyCell(value) {
    const t = text(value);
    return el('td', t, t.length > 24 ? 'long' : 'nowrap');
  }

  // A request target with its %XX escapes decoded (as UTF-8; a malformed one stays visible as
  // the replacement character). Secret values were replaced by *** before it got here.
  const utf8 = new TextDecoder('utf-8');
  function decodeTarget(target) {
    return target.replace(/(?:%[0-9A-Fa-f]{2})+/g, (run) => {
      const bytes = new Uint8Array(run.length / 3);
      for (let i = 0; i < bytes.length; ++i) bytes[i] = parseInt(run.substr(i * 3 + 1, 2), 16);
      return utf8.decode(bytes);
    });
  }

  class AuthError extends Error {}

  // The token from the address (then taken out of it) or from this tab's storage.
  function takeToken() {
    const params = new URLSearchParams(location.search);
    const given = params.get('adminToken');
    if (given) {
      sessionStorage.setItem(TOKEN_KEY, given);
      params.delete('adminToken');
      const rest = params.toString();
      history.replaceState(null, '', location.pathname + (rest ? '?' + rest : '') + location.hash);
    }
    return sessionStorage.getItem(TOKEN_KEY);
  }

  async function api(path, query, method) {
    const url = new URL('/_/api/' + path, location.origin);
    for (const [key, value] of Object.entries(query || {})) {
      if (value !== null && value !== undefined) url.searchParams.set(key, String(value));
    }
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), FETCH_LIMIT_MS);
    try {
      const reply = await fetch(url, {
        method: method || 'GET',
        headers: { Authorization: 'Bearer ' + state.token },
        cache: 'no-store',
        credentials: 'omit',
        signal: controller.signal,
      });
      if (reply.status === 401 || reply.status === 403) {
        let message = 'the admin token was refused';
        try {
          const body = await reply.json();
          if (body && body.error && body.error.message) message = body.error.message;
        } catch (e) { /* the status says enough */ }
        throw new AuthError(message);
      }
      const body = await reply.json();
      if (!reply.ok) throw new Error(body && body.error ? body.error.message : 'HTTP ' + reply.status);
      return body;
    } finally {
      clearTimeout(timer);
    }
  }

  // Runs `render` only when `data` differs from what the section shows, so that a poll does
  // not replace what the user is about to click.
  function update(key, data, render) {
    const json = JSON.stringify(data);
    if (state.shown[key] === json) return;
    state.shown[key] = json;
    render(data);
  }

  function pager(list, total, count) {
    const box = document.querySelector('.pager[data-list="' + list + '"]');
    clear(box);
    const offset = state.offsets[list];
    if (total === 0) return;
    box.appendChild(el('span', (offset + 1) + '-' + (offset + count) + ' of ' + total));
    const move = (label, to, enabled) => {
      const button = el('button', label);
      button.type = 'button';
      button.disabled = !enabled;
      button.addEventListener('click', () => {
        state.offsets[list] = Math.max(0, to);
        refresh();
      });
      box.appendChild(button);
    };
    move('newer', offset - PAGE, offset > 0);
    move('older', offset + PAGE, offset + count < total);
  }

  function currentApp() {
    return state.apps.find((a) => a.site === state.app) || null;
  }

  function renderApps(data) {
    state.apps = data.apps;
    const select = $('app');
    clear(select);
    for (const app of data.apps) {
      const option = el('option', app.name + ' (key ' + app.apiKeyHint + ')');
      option.value = app.site;
      option.title = 'site ' + app.site;
      select.appendChild(option);
    }
    if (!data.apps.some((app) => app.site === state.app)) {
      state.app = data.apps.length ? data.apps[0].site : null;
    }
    select.value = state.app || '';
  }

  function renderCounts() {
    const app = currentApp();
    for (const span of document.querySelectorAll('[data-count]')) {
      span.textContent = app ? String(app[span.dataset.count]) : '';
    }
    $('reset-name').textContent = app ? app.name + ' (key ' + app.apiKeyHint + ')' : '';
  }

  // Confirms a destructive button by a second click within a few seconds.
  function confirmed(button) {
    if (button.classList.contains('confirming')) {
      clearTimeout(button.confirmTimer);
      button.classList.remove('confirming');
      button.textContent = button.dataset.label;
      return true;
    }
    button.dataset.label = button.textContent;
    button.classList.add('confirming');
    button.textContent = 'click again to ' + button.dataset.label;
    button.confirmTimer = setTimeout(() => {
      button.classList.remove('confirming');
      button.textContent = button.dataset.label;
    }, 4000);
    return false;
  }

  function said(message, isError) {
    const box = $('action-result');
    box.className = isError ? 'error' : '';
    box.textContent = message;
  }

  // Runs an action and shows its outcome; refreshes what it changed.
  async function act(path, query, describe) {
    try {
      const reply = await api(path, Object.assign({ app: state.app }, query), 'POST');
      said(describe(reply), false);
      state.shown = {};
      await refresh();
      return reply;
    } catch (e) {
      if (e instanceof AuthError) return signIn(e.message);
      said(path + ' failed: ' + e.message, true);
      return null;
    }
  }

  function renderNames(data) {
    const list = $('names');
    clear(list);
    for (const entry of data.names) {
      const item = document.createElement('li');
      const button = el('button', (entry.name === '' ? '(no name)' : entry.name) + ' (' + entry.count + ')');
      button.type = 'button';
      button.dataset.name = entry.name;
      if (entry.name === state.name) button.className = 'picked';
      button.addEventListener('click', () => {
        state.name = entry.name;
        state.path = null;
        state.offsets.objects = 0;
        delete state.shown.names;
        refresh();
      });
      item.appendChild(button);
      list.appendChild(item);
    }
  }

  // The first fields of the listed objects, in the order they first appear (at most four).
  function fieldColumns(items) {
    const names = [];
    for (const item of items) {
      for (const field of item.fields || []) {
        if (!names.includes(field.name) && names.length < 4) names.push(field.name);
      }
    }
    return names;
  }

  function renderObjects(data) {
    $('objects-title').textContent = data
      ? (data.name === '' ? '(no name)' : data.name) + ' (' + data.total + (data.q ? ' matching' : '') + ')'
      : 'Objects';
    const table = $('objects');
    const head = table.tHead.rows[0];
    const body = table.tBodies[0];
    clear(head);
    clear(body);
    $('objects-empty').textContent = !data ? 'Choose a name.'
      : data.items.length ? '' : data.q ? 'No object holds "' + data.q + '".' : 'No objects.';
    if (!data) return pager('objects', 0, 0);
    const columns = fieldColumns(data.items);
    for (const title of ['object'].concat(columns, ['owner', 'updated'])) head.appendChild(el('th', title));
    for (const item of data.items) {
      const values = {};
      for (const field of item.fields || []) values[field.name] = field.value;
      // The object's own segment (the JSON pane shows the whole path).
      const cell = keyCell(item.path.slice(item.path.lastIndexOf('/') + 1) || item.path);
      cell.title = item.path;
      const cells = [cell];
      for (const name of columns) cells.push([name in values ? values[name] : '', 'field']);
      cells.push([item.ownerLabel, 'nowrap'], dateCell(item.updated));
      const tr = row(cells);
      tr.className = 'pickable' + (item.path === state.path ? ' picked' : '');
      tr.dataset.path = item.path;
      tr.tabIndex = 0;
      const open = () => {
        state.path = item.path;
        delete state.shown.objects;
        refresh();
      };
      tr.addEventListener('click', open);
      tr.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' || event.key === ' ') {
          event.preventDefault();
          open();
        }
      });
      body.appendChild(tr);
    }
    pager('objects', data.total, data.items.length);
  }

  function renderObject(data) {
    $('object-path').textContent = data ? data.path : 'JSON';
    $('object-meta').textContent = data
      ? 'owner ' + data.ownerLabel + ' · created ' + date(data.created) + ' · updated ' +
        date(data.updated)
      : 'Choose a row to see its JSON.';
    $('object-json').textContent = data ? JSON.stringify(data.data, null, 2) : '';
    $('delete-object').hidden = !data;
  }

  function renderAccounts(data) {
    const body = $('accounts').tBodies[0];
    clear(body);
    for (const a of data.items) {
      const social = [a.facebookId ? 'Facebook ' + a.facebookId : '',
        a.twitterId ? 'Twitter ' + a.twitterId : ''].filter((t) => t).join(', ');
      body.appendChild(row([[text(a.email), 'nowrap'], a.nickname, text(a.name), text(a.surname),
        social, a.active ? 'yes' : 'no', dateCell(a.created), keyCell(a.id)]));
    }
    pager('accounts', data.total, data.items.length);
  }

  function renderDevices(data) {
    const body = $('devices').tBodies[0];
    clear(body);
    for (const d of data.items) {
      body.appendChild(row([d.channel, (d.groups || []).join(', '), dateCell(d.registered),
        keyCell(d.regId)]));
    }
    pager('devices', data.total, data.items.length);
    const groups = $('groups');
    clear(groups);
    for (const g of data.groups) groups.appendChild(el('li', g.name + ' (' + g.devices + ' devices)'));
    if (!data.groups.length) groups.appendChild(el('li', 'No device groups.', 'muted'));
  }

  // "ios: 1 sent, 0 failed; android: 0 sent, 0 failed (no registered device matched)".
  function outcome(results) {
    if (!results || typeof results !== 'object') return text(results);
    return Object.entries(results).map(([channel, reply]) => {
      const r = reply && reply.result;
      if (!r) return channel + ': ' + text(reply);
      return channel + ': ' + r.successful + ' sent, ' + r.failed + ' failed' +
        (r.error ? ' (' + r.error + ')' : '');
    }).join('; ');
  }

  function renderPushes(data) {
    const body = $('pushes').tBodies[0];
    clear(body);
    for (const p of data.items) {
      body.appendChild(row([dateCell(p.sent), p.message, (p.channels || []).join(', '),
        (p.deviceGroups || []).join(', '), outcome(p.results)]));
    }
    pager('pushes', data.total, data.items.length);
  }

  function renderPhotos(data) {
    const box = $('photos');
    clear(box);
    for (const p of data.items) {
      const figure = document.createElement('figure');
      const link = document.createElement('a');
      link.href = new URL(p.original, location.origin).href;
      link.target = '_blank';
      link.rel = 'noopener noreferrer';
      link.title = p.address;
      const img = document.createElement('img');
      img.className = 'thumb';
      img.alt = 'photo ' + p.id;
      img.src = new URL(p.thumbnail, location.origin).href;
      link.appendChild(img);
      figure.appendChild(link);
      figure.appendChild(el('figcaption', p.id.slice(0, 8) + ' (' + p.bytes + ' bytes)'));
      box.appendChild(figure);
    }
    if (!data.items.length) box.appendChild(el('p', 'No photos.', 'muted'));
    pager('photos', data.total, data.items.length);
  }

  function isError(r) {
    return r.status === 0 || r.status >= 400;
  }

  // "GET  200   12.3 ms": method, status and time in one fixed-width cell.
  function requestLine(r) {
    const ms = r.ms < 10 ? r.ms.toFixed(2) : r.ms < 1000 ? r.ms.toFixed(1) : r.ms.toFixed(0);
    return r.method.padEnd(6) + ' ' + (r.status === 0 ? '---' : String(r.status)) + ' ' +
      (ms + ' ms').padStart(10);
  }

  function renderRequests() {
    const body = $('requests').tBodies[0];
    clear(body);
    const errorsOnly = $('errors-only').checked;
    const path = $('request-path').value.trim().toLowerCase();
    let shown = 0;
    for (let i = state.requests.length - 1; i >= 0; --i) {
      const r = state.requests[i];
      if (errorsOnly && !isError(r)) continue;
      const target = decodeTarget(r.target);
      if (path && !target.split('?')[0].toLowerCase().includes(path)) continue;
      const time = r.time.replace(/^.*T/, '').replace(/Z$/, '');
      const tr = row([[time, 'nowrap'], [requestLine(r), 'request'], [target, 'target']]);
      tr.title = r.time + (r.status === 0 ? ' (dropped without a reply)' : '');
      if (isError(r)) tr.className = 'error';
      body.appendChild(tr);
      ++shown;
    }
    $('requests-shown').textContent = shown === state.requests.length
      ? state.requests.length + ' requests'
      : shown + ' of ' + state.requests.length + ' requests';
  }

  function renderFaults(data) {
    const body = $('faults').tBodies[0];
    clear(body);
    for (const f of data.faults) {
      body.appendChild(row([[f.path, 'long'], f.mode, [String(f.remaining), 'num']]));
    }
    $('faults').hidden = !data.faults.length;
    $('faults-empty').hidden = data.faults.length > 0;
  }

  function showTab(tab) {
    state.tab = TABS.includes(tab) ? tab : 'objects';
    for (const name of TABS) $('tab-' + name).hidden = name !== state.tab;
    for (const link of document.querySelectorAll('#tabs a')) {
      link.classList.toggle('active', link.dataset.tab === state.tab);
      if (link.dataset.tab === state.tab) link.setAttribute('aria-current', 'page');
      else link.removeAttribute('aria-current');
    }
  }

  // What the shown tab needs, read in parallel.
  async function refreshTab() {
    const app = state.app;
    const o = state.offsets;
    switch (state.tab) {
      case 'objects': {
        const names = await api('objects', { app });
        if (state.name === null && names.names.length) state.name = names.names[0].name;
        const [objects, object] = await Promise.all([
          state.name === null ? null
            : api('objects', { app, name: state.name, q: state.search || null, offset: o.objects, limit: PAGE }),
          state.path === null ? null : api('object', { app, path: state.path }).catch(() => null),
        ]);
        update('names', names, renderNames);
        update('objects', objects, renderObjects);
        update('object', object, renderObject);
        break;
      }
      case 'accounts':
        update('accounts', await api('accounts', { app, offset: o.accounts, limit: PAGE }), renderAccounts);
        break;
      case 'devices':
        update('devices', await api('devices', { app, offset: o.devices, limit: PAGE }), renderDevices);
        break;
      case 'pushes':
        update('pushes', await api('pushes', { app, offset: o.pushes, limit: PAGE }), renderPushes);
        break;
      case 'photos':
        update('photos', await api('photos', { app, offset: o.photos, limit: PAGE }), renderPhotos);
        break;
      case 'actions':
        update('faults', await api('faults'), renderFaults);
        break;
      default:
        break;
    }
  }

  async function refresh() {
    clearTimeout(state.timer);
    // A hidden tab asks nothing (the store serves one caller at a time); it catches up when
    // shown again.
    if (document.hidden) return;
    try {
      const apps = await api('apps');
      update('apps', apps, renderApps);
      state.apps = apps.apps;
      renderCounts();
      const fresh = await api('requests', { after: state.lastSeq });
      if (fresh.items.length) {
        state.lastSeq = fresh.items[fresh.items.length - 1].seq;
        state.requests = state.requests.concat(fresh.items).slice(-KEPT_REQUESTS);
        renderRequests();
      }
      if (state.app) await refreshTab();
      const status = $('status');
      status.className = '';
      status.textContent = 'updated ' + new Date().toLocaleTimeString();
    } catch (e) {
      if (e instanceof AuthError) return signIn(e.message);
      const status = $('status');
      status.className = 'status-error';
      status.textContent = 'not reachable: ' + e.message;
    }
    clearTimeout(state.timer);
    state.timer = setTimeout(refresh, POLL_MS);
  }

  function signIn(message) {
    clearTimeout(state.timer);
    sessionStorage.removeItem(TOKEN_KEY);
    state.token = null;
    $('main').hidden = true;
    $('signout').hidden = true;
    $('signin').hidden = false;
    $('signin-error').textContent = message || '';
    $('token-input').focus();
  }

  function start(token) {
    state.token = token;
    state.shown = {};
    $('signin').hidden = true;
    $('main').hidden = false;
    $('signout').hidden = false;
    refresh();
  }

  function wire() {
    $('app').addEventListener('change', (event) => {
      state.app = event.target.value;
      state.name = null;
      state.path = null;
      for (const key of Object.keys(state.offsets)) state.offsets[key] = 0;
      state.shown = {};
      refresh();
    });
    window.addEventListener('hashchange', () => {
      showTab(location.hash.slice(1));
      refresh();
    });
    let searchTimer = null;
    $('object-search').addEventListener('input', (event) => {
      clearTimeout(searchTimer);
      searchTimer = setTimeout(() => {
        state.search = event.target.value.trim();
        state.offsets.objects = 0;
        refresh();
      }, 250);
    });
    $('errors-only').addEventListener('change', renderRequests);
    $('request-path').addEventListener('input', renderRequests);

    $('delete-object').addEventListener('click', async (event) => {
      if (!confirmed(event.target)) return;
      const path = state.path;
      state.path = null;  // no poll asks for it meanwhile
      const reply = await act('delete', { path }, (r) => 'deleted ' + r.deleted);
      if (reply) {
        renderObject(null);
        $('object-meta').textContent = 'Deleted ' + path + '.';
      } else if (state.path === null) {
        state.path = path;
      }
    });
    $('reset-app').addEventListener('click', (event) => {
      if (!confirmed(event.target)) return;
      const app = currentApp();
      state.name = null;
      state.path = null;
      renderObject(null);
      act('reset', {}, () => 'reset ' + (app ? app.name : 'the application') +
        ': it holds no objects, accounts, devices, pushes or photos now');
    });
    $('user-form').addEventListener('submit', async (event) => {
      event.preventDefault();
      const userId = $('user-id').value.trim();
      const reply = await act('users', { userId: userId || null }, (r) => 'made a token for ' + r.userId);
      const box = $('user-token');
      clear(box);
      if (!reply) return;
      box.appendChild(el('dt', 'user id'));
      box.appendChild(el('dd', reply.userId));
      box.appendChild(el('dt', 'security token'));
      box.appendChild(el('dd', reply.securityToken));
    });
    $('fault-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const retry = $('fault-retry').value.trim();
      const mode = $('fault-mode').value;
      act('faults', {
        path: $('fault-path').value.trim(),
        mode,
        count: $('fault-count').value || 1,
        ms: mode === 'stall' ? $('fault-ms').value || 30000 : null,
        retryAfter: retry === '' ? null : retry,
      }, (r) => 'armed: the next ' + r.count + ' request(s) to ' + r.path + ' fail (' + r.mode + ')');
    });
    $('clear-faults').addEventListener('click', () => act('faults/clear', {}, () => 'cleared every fault'));

    $('signin-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const token = $('token-input').value.trim();
      $('token-input').value = '';
      if (!token) return;
      sessionStorage.setItem(TOKEN_KEY, token);
      start(token);
    });
    $('signout').addEventListener('click', () => signIn(''));
    document.addEventListener('visibilitychange', () => {
      if (!document.hidden && state.token) refresh();
    });
  }

  document.addEventListener('DOMContentLoaded', () => {
    wire();
    showTab(location.hash.slice(1));
    const token = takeToken();
    if (token) start(token); else signIn('');
  });
})();
)page";

}  // namespace palvora::emulator
