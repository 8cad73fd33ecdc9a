// The rule editor: one state object, actions that change it, and update()
// that brings the page in line with it. Flow: load the interfaces and the
// mode, load the rules of the chosen interface or direction, edit, save
// (then load again to show what the server stored), or revert. A save with
// automatic undo puts the rules on trial until they are confirmed; the
// kernel's state of every device with stored rules is shown below.

import { ROUTER_RULES_API, RULES_API, call, host, hostPost, takeToken } from './api.js';
import { RuleTable } from './rule-table.js';
import {
  MAX_RULES, checkRows, formatBytes, formatRate, newRule, routerRules, ruleToRow, rowToRule,
} from './rules.js';

const STATS_EVERY_MS = 2000;
const STATUS_EVERY_MS = 5000;
const TRIAL_SECONDS = 60;
const HISTORY = 30; // samples of each rule's rate kept for its graph
const STATE_TEXT = { in_sync: 'In sync', drifted: 'Drifted', missing: 'Missing', not_applied: 'Not applied' };

const state = {
  ready: false,
  busy: false,
  interfaces: [], // from /api/host/interfaces
  router: false,
  directions: [], // from /api/host/mode
  scope: 'adapter', // 'adapter', 'upload' or 'download'
  adapter: '',
  rows: [],
  stored: '[]', // the loaded rules, to tell unsaved changes
  note: '', // about what was loaded (bridges that differ)
  message: { kind: '', text: '' },
  stats: { live: false, reason: '', byOrigin: new Map(), other: null },
  history: new Map(), // origin (0: other traffic) -> recent rates
  kernel: { loaded: false, kernel: false, devices: [], error: '' }, // from /api/host/status
  trial: null, // the pending trial: target, timeout_s, endsAt (ms)
};

let nextKey = 1;
let loadGeneration = 0; // the latest load owns the page
let statsGeneration = 0;
let statsTimer = 0;
let statsChain = 0; // one polling chain at a time
let statusChain = 0;
let statsInFlight = false;
let statusTimer = 0;
let trialTimer = 0;
let trialEnding = false; // this page is confirming or undoing the trial

const $ = (id) => document.getElementById(id);
const app = $('app');
const table = new RuleTable($('rule-rows'));

// ---- what is being edited

function scopeName() {
  return state.scope === 'adapter' ? state.adapter : state.scope;
}

function bound() {
  if (state.scope === 'adapter') {
    const itf = state.interfaces.find((i) => i.id === state.adapter);
    return itf && itf.bound_kbps ? itf.bound_kbps : 0;
  }
  const dir = state.directions.find((d) => d.direction === state.scope);
  return dir && dir.bound_kbps ? dir.bound_kbps : 0;
}

function apiOf() {
  return state.scope === 'adapter'
    ? { api: RULES_API, params: { adapter: state.adapter } }
    : { api: ROUTER_RULES_API, params: { direction: state.scope } };
}

function currentRules() {
  return state.rows.map(rowToRule);
}

function dirty() {
  return JSON.stringify(currentRules()) !== state.stored;
}

function say(kind, text) {
  state.message = { kind, text };
}

// ---- loading and saving

async function loadRules() {
  const generation = ++loadGeneration;
  state.busy = true;
  update();
  const { api, params } = apiOf();
  let data;
  let failure = null;
  try {
    data = await call(api, 'load', params);
  } catch (e) {
    failure = e;
  }
  // A later load (another interface) may have answered first: this one's
  // rules must not land under that one's name.
  if (generation !== loadGeneration) return;
  try {
    if (failure) throw failure;
    let rules = Array.isArray(data.rules) ? data.rules : [];
    state.note = '';
    if (state.scope !== 'adapter') {
      const r = routerRules(data);
      rules = r.rules;
      if (!r.consistent) {
        state.note =
          'The devices of this direction hold different rules; the last one\'s are shown. ' +
          'Saving gives all of them these.';
      }
    }
    state.rows = rules.map((rule, i) => ruleToRow(rule, nextKey++, i + 1));
    state.stored = JSON.stringify(currentRules());
    resetStats();
  } catch (e) {
    say('alert', `Could not load the rules of ${scopeName()}: ${e.message}`);
  } finally {
    state.busy = false;
    update();
  }
  pollStats(true);
}

async function save() {
  if (state.busy) return;
  const { api, params } = apiOf();
  const rules = currentRules();
  state.busy = true;
  say('', '');
  update();
  try {
    await call(api, 'save', { ...params, rules });
    say('status', `Saved ${rules.length} ${rules.length === 1 ? 'rule' : 'rules'} on ${scopeName()}.`);
    state.busy = false;
    await loadRules(); // show what the server stored (normalised port lists)
  } catch (e) {
    // The rows stay as typed: nothing is lost.
    say('alert', `Not saved. ${e.message}`);
    state.busy = false;
    update();
  }
}

// ---- saves with automatic undo

function setTrial(trial) {
  state.trial = trial ? { ...trial, endsAt: Date.now() + trial.remaining_s * 1000 } : null;
  clearInterval(trialTimer);
  if (state.trial) trialTimer = setInterval(tickTrial, 1000);
}

function trialLeft() {
  return state.trial ? Math.max(0, Math.ceil((state.trial.endsAt - Date.now()) / 1000)) : 0;
}

function tickTrial() {
  if (!state.trial) return;
  $('trial-left').textContent = `${trialLeft()} s`;
  if (trialLeft() === 0) fetchStatus(); // the server puts the rules back: see them
}

async function trialSave() {
  if (state.busy || state.trial) return;
  const { api, params } = apiOf();
  const rules = currentRules();
  state.busy = true;
  say('', '');
  update();
  try {
    const data = await hostPost('trial', { api, params: { ...params, rules }, timeout: TRIAL_SECONDS });
    setTrial(data.trial);
    say('status', `Saved ${rules.length} ${rules.length === 1 ? 'rule' : 'rules'} on ${scopeName()} on trial: ` +
      `confirm within ${TRIAL_SECONDS} s, or the rules from before come back.`);
    state.busy = false;
    await loadRules();
    $('trial-confirm').focus();
  } catch (e) {
    say('alert', `Not saved. ${e.message}`);
    state.busy = false;
    update();
  }
}

async function endTrial(action) {
  if (!state.trial || state.busy) return;
  const { target } = state.trial;
  state.busy = true;
  trialEnding = true;
  update();
  try {
    await hostPost(`trial/${action}`);
    setTrial(null);
    say('status', action === 'confirm'
      ? `Confirmed: the new rules of ${target} stay.`
      : `Undone: the rules of ${target} from before the trial are back.`);
    $('save').focus(); // the trial's buttons are gone
    if (action === 'undo') {
      state.busy = false;
      await loadRules();
    }
  } catch (e) {
    say('alert', `${action === 'confirm' ? 'Not confirmed' : 'Not undone'}: ${e.message}`);
  } finally {
    state.busy = false;
    trialEnding = false;
    update();
  }
  fetchStatus();
}

// ---- the kernel's state

async function fetchStatus() {
  let data;
  try {
    data = await host('status');
  } catch (e) {
    state.kernel = { ...state.kernel, error: e.message };
    update();
    return;
  }
  state.kernel = { loaded: true, kernel: !!data.kernel, devices: data.devices || [], error: '' };
  const before = state.trial;
  if (!trialEnding) setTrial(data.trial);
  if (before && !state.trial && !trialEnding) {
    say('status', before.endsAt <= Date.now() + 1000
      ? `No confirmation came: the rules of ${before.target} from before the trial are back.`
      : `The trial of ${before.target} was ended elsewhere.`);
    if (before.target === scopeName() && !dirty()) loadRules();
  }
  update();
}

function pollStatus() {
  clearTimeout(statusTimer);
  const chain = ++statusChain;
  const tick = async () => {
    if (document.visibilityState === 'visible' && state.ready) await fetchStatus();
    if (chain === statusChain) statusTimer = setTimeout(tick, STATUS_EVERY_MS);
  };
  tick();
}

async function reapply(device) {
  try {
    await hostPost('reapply', { device });
    say('status', `The stored rules of ${device} are applied again.`);
  } catch (e) {
    say('alert', `The rules of ${device} were not re-applied: ${e.message}`);
  }
  fetchStatus();
}

function repairText(r) {
  if (!r) return '';
  const next = r.next_try_s ? `; next repair in ${r.next_try_s} s` : '';
  return r.failures
    ? ` Repairs failed ${r.failures} ${r.failures === 1 ? 'time' : 'times'} (${r.error})${next}.`
    : ` It keeps drifting${next}.`;
}

function deviceItem(d) {
  const li = document.createElement('li');
  const name = document.createElement('span');
  name.className = 'dev';
  name.textContent = d.device || d.adapters.join(', ');
  const st = document.createElement('span');
  st.className = `state state-${d.state}`;
  st.textContent = STATE_TEXT[d.state] || d.state;
  const why = document.createElement('span');
  why.className = 'why';
  const adapters = d.adapters.join(', ');
  why.textContent = `${adapters !== d.device ? `Rules of ${adapters}. ` : ''}${d.reason ? `${d.reason}.` : ''}${repairText(d.repair)}`;
  li.append(name, st, why);
  if (d.device && (d.state === 'drifted' || d.state === 'not_applied')) {
    const b = document.createElement('button');
    b.type = 'button';
    b.dataset.device = d.device;
    b.textContent = `Re-apply ${d.device}`;
    li.append(b);
  }
  return li;
}

function updateKernel() {
  const k = state.kernel;
  let note = '';
  if (k.error) note = `The state of the devices cannot be read: ${k.error}`;
  else if (k.loaded && !k.kernel) note = 'Plan mode: rules are planned in run/tc, not applied to the kernel.';
  else if (k.loaded && k.devices.length === 0) note = 'No device has stored rules yet.';
  $('kernel-note').textContent = note;
  $('kernel-note').hidden = !note;
  const shown = k.kernel ? k.devices : [];
  // Rebuilt only when it changes, so that focus on a button outlives a refresh.
  const key = JSON.stringify(shown);
  const list = $('kernel-list');
  if (list.dataset.key !== key) {
    list.dataset.key = key;
    list.replaceChildren(...shown.map(deviceItem));
  }
}

function updateTrial() {
  const t = state.trial;
  $('trial').hidden = !t;
  if (!t) return;
  $('trial-text').textContent = `The new rules of ${t.target} are on trial: the rules from before come back in`;
  $('trial-left').textContent = `${trialLeft()} s`;
  $('trial-confirm').disabled = state.busy;
  $('trial-undo').disabled = state.busy;
}

function revert() {
  if (state.busy) return;
  say('status', `Back to the stored rules of ${scopeName()}.`);
  loadRules();
}

// Leaving unsaved rows behind would lose them: the switch is refused.
function switchScope(scope, adapter) {
  // While a load or save runs, its answer belongs to the current scope.
  if (state.busy || (scope === state.scope && adapter === state.adapter)) return;
  if (dirty()) {
    say('alert', `${scopeName()} has unsaved changes: save or revert them first.`);
    update();
    return;
  }
  state.scope = scope;
  state.adapter = adapter;
  say('', '');
  state.rows = [];
  state.stored = '[]';
  resetStats(); // figures still on their way are the old scope's
  loadRules();
}

// ---- live figures

function resetStats() {
  statsGeneration += 1;
  state.stats = { live: false, reason: '', byOrigin: new Map(), other: null };
  state.history = new Map();
}

function remember(origin, rate) {
  const h = state.history.get(origin) || [];
  h.push(rate);
  if (h.length > HISTORY) h.shift();
  state.history.set(origin, h);
}

async function fetchStats() {
  const generation = statsGeneration;
  const query = state.scope === 'adapter' ? { adapter: state.adapter } : { direction: state.scope };
  statsInFlight = true;
  try {
    const data = await host('stats', query);
    if (generation !== statsGeneration) return; // another scope by now
    const byOrigin = new Map();
    for (const r of data.rules || []) {
      byOrigin.set(r.position, r);
      remember(r.position, r.rate_bytes);
    }
    if (data.other) remember(0, data.other.rate_bytes);
    state.stats = { live: !!data.live, reason: data.reason || '', byOrigin, other: data.other };
  } catch (e) {
    if (generation !== statsGeneration) return;
    state.stats = { live: false, reason: e.message, byOrigin: new Map(), other: null };
  } finally {
    statsInFlight = false;
  }
  update();
}

// Every 2 s while the page is visible; at once when it becomes visible.
function pollStats(now = false) {
  clearTimeout(statsTimer);
  const chain = ++statsChain;
  const tick = async () => {
    if (document.visibilityState === 'visible' && !statsInFlight && state.ready) await fetchStats();
    if (chain === statsChain) statsTimer = setTimeout(tick, STATS_EVERY_MS);
  };
  statsTimer = setTimeout(tick, now ? 0 : STATS_EVERY_MS);
}

function figuresText(f) {
  return `${formatBytes(f.bytes)}, ${f.packets} packets, ${f.drops} dropped, ${f.overlimits} over limit`;
}

function traffic(row) {
  const none = { rate: '', totals: '', history: [] };
  if (!state.stats.live) return { ...none, rate: '—' };
  if (row.origin === null) return { ...none, rate: 'Not saved yet' };
  const f = state.stats.byOrigin.get(row.origin);
  if (!f) return { ...none, rate: row.enabled ? '—' : 'Off: not counted' };
  return { rate: formatRate(f.rate_bytes), totals: figuresText(f), history: state.history.get(row.origin) || [] };
}

// ---- edits from the table

function rowIndex(key) {
  return state.rows.findIndex((r) => r.key === key);
}

function onEdit(e) {
  const { key, field, value } = e.detail;
  const row = state.rows[rowIndex(key)];
  if (!row) return;
  if (field === 'service') {
    const set = new Set(row.services);
    if (value.on) set.add(value.name);
    else set.delete(value.name);
    row.services = row.services.filter((s) => set.has(s)).concat([...set].filter((s) => !row.services.includes(s)));
  } else {
    row[field] = value;
  }
  update();
}

function onAction(e) {
  const { key, action } = e.detail;
  const i = rowIndex(key);
  if (i < 0 || state.busy) return;
  const rows = state.rows;
  if (action === 'up' && i > 0) {
    [rows[i - 1], rows[i]] = [rows[i], rows[i - 1]];
  } else if (action === 'down' && i < rows.length - 1) {
    [rows[i + 1], rows[i]] = [rows[i], rows[i + 1]];
  } else if (action === 'copy') {
    if (rows.length >= MAX_RULES) return;
    const copy = { ...rows[i], services: [...rows[i].services], key: nextKey++, origin: null };
    rows.splice(i + 1, 0, copy);
    update();
    table.focusFirst(copy.key);
    return;
  } else if (action === 'remove') {
    rows.splice(i, 1);
    update();
    const next = rows[Math.min(i, rows.length - 1)];
    if (next) table.focus(next.key, 'remove');
    else $('add').focus();
    return;
  }
  update();
  table.focus(key, action);
}

function addRule() {
  if (state.busy || state.rows.length >= MAX_RULES) return;
  const row = ruleToRow(newRule(), nextKey++, null);
  state.rows.push(row);
  update();
  table.focusFirst(row.key);
}

// ---- the page from the state

function updateScope() {
  const tabs = $('scope-tabs');
  tabs.hidden = !state.router;
  for (const tab of tabs.querySelectorAll('[role="tab"]')) {
    const selected = tab.dataset.scope === state.scope;
    tab.setAttribute('aria-selected', String(selected));
    tab.tabIndex = selected ? 0 : -1;
    tab.setAttribute('aria-disabled', String(state.busy));
    if (selected) $('editor').setAttribute('aria-labelledby', tab.id);
  }
  $('adapter-field').hidden = state.scope !== 'adapter';
  const picker = $('adapter');
  picker.disabled = state.busy || !state.ready;
  if (picker.options.length !== state.interfaces.length) {
    picker.replaceChildren(
      ...state.interfaces.map((i) => {
        const o = document.createElement('option');
        o.value = i.id;
        o.textContent = `${i.id}${i.bridge ? ' (bridge)' : ''}${i.up ? '' : ' (down)'}`;
        return o;
      }),
    );
  }
  if (picker.value !== state.adapter) picker.value = state.adapter;

  const b = bound();
  let where = '';
  if (state.scope === 'adapter') {
    where = `Rules of ${state.adapter} (its egress traffic). `;
  } else {
    const dir = state.directions.find((d) => d.direction === state.scope) || { devices: [] };
    const devices = dir.devices.length ? dir.devices.join(', ') : 'no device';
    where = state.scope === 'upload'
      ? `Upload rules: traffic leaving through the WAN interface (${devices}). `
      : `Download rules: traffic into each LAN bridge but the guest one (${devices}). `;
  }
  $('bound').textContent = `${where}${b ? `Link bound: ${b} KB/s.` : ''}`;
  $('load-note').textContent = state.note;
  $('load-note').hidden = !state.note;
}

function updateMessage() {
  const { kind, text } = state.message;
  $('status').textContent = kind === 'status' ? text : '';
  $('alert').textContent = kind === 'alert' ? text : '';
}

function update() {
  app.setAttribute('aria-busy', String(state.busy || !state.ready));
  updateScope();
  updateMessage();
  const b = bound();
  const check = checkRows(state.rows, b);
  table.update({ rows: state.rows, errors: check.perRow, traffic, busy: state.busy });

  $('empty').hidden = state.rows.length > 0 || !state.ready;
  $('table-hint').textContent = check.table;
  $('count').textContent = `${state.rows.length} of at most ${MAX_RULES} rules. The first rule that matches a packet takes it.`;
  const changed = dirty();
  $('unsaved').textContent = changed ? 'Unsaved changes' : '';
  $('save').disabled = state.busy || !state.ready;
  $('trial-save').disabled = state.busy || !state.ready || !!state.trial;
  $('revert').disabled = state.busy || !state.ready;
  $('add').disabled = state.busy || !state.ready || state.rows.length >= MAX_RULES;

  const live = state.stats;
  $('live-note').textContent = live.live
    ? `Live traffic of the saved rules, every ${STATS_EVERY_MS / 1000} s.`
    : live.reason
      ? `No live traffic: ${live.reason}.`
      : '';
  const other = live.live && live.other ? live.other : null;
  $('other-rate').textContent = other ? formatRate(other.rate_bytes) : '—';
  $('other-totals').textContent = other ? figuresText(other) : '';
  document.title = state.ready ? `Traffic rules: ${scopeName()}` : 'Traffic rules';
  updateTrial();
  updateKernel();
}

// ---- start

function wire() {
  const tablist = $('scope-tabs');
  const tabs = () => [...tablist.querySelectorAll('[role="tab"]')];
  tablist.addEventListener('click', (e) => {
    const tab = e.target.closest('[role="tab"]');
    if (tab) switchScope(tab.dataset.scope, tab.dataset.scope === 'adapter' ? $('adapter').value : state.adapter);
  });
  // Arrow keys move between the tabs, as a tab list does.
  tablist.addEventListener('keydown', (e) => {
    const list = tabs();
    const i = list.indexOf(document.activeElement);
    if (i < 0) return;
    const moves = { ArrowLeft: i - 1, ArrowRight: i + 1, Home: 0, End: list.length - 1 };
    if (!(e.key in moves)) return;
    e.preventDefault();
    const next = list[(moves[e.key] + list.length) % list.length];
    next.focus();
    next.click();
  });
  $('adapter').addEventListener('change', (e) => {
    switchScope('adapter', e.target.value);
    e.target.value = state.adapter; // stays put when the switch was refused
  });
  $('rule-rows').addEventListener('rule-edit', onEdit);
  $('rule-rows').addEventListener('rule-action', onAction);
  $('add').addEventListener('click', addRule);
  $('save').addEventListener('click', save);
  $('trial-save').addEventListener('click', trialSave);
  $('trial-confirm').addEventListener('click', () => endTrial('confirm'));
  $('trial-undo').addEventListener('click', () => endTrial('undo'));
  $('kernel-list').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-device]');
    if (b) reapply(b.dataset.device);
  });
  $('revert').addEventListener('click', revert);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') {
      pollStats(true);
      pollStatus();
    }
  });
  window.addEventListener('beforeunload', (e) => {
    if (state.ready && dirty()) e.preventDefault();
  });
}

async function start() {
  wire();
  update();
  if (!takeToken()) {
    say('alert', 'This page needs its access token: open the address that `tcapi serve` printed (it ends in #token=…).');
    update();
    return;
  }
  try {
    const [itfs, mode] = await Promise.all([host('interfaces'), host('mode')]);
    state.interfaces = itfs.interfaces || [];
    state.router = !!mode.router;
    state.directions = mode.directions || [];
  } catch (e) {
    say('alert', `Could not read the appliance: ${e.message}`);
    update();
    return;
  }
  if (state.interfaces.length === 0) {
    say('alert', 'The appliance has no network interfaces.');
    update();
    return;
  }
  state.adapter = state.interfaces[0].id;
  state.ready = true;
  pollStatus();
  await loadRules();
}

start();
