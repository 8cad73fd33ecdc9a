// The rules table: one <tr> per row, keyed so that a row keeps its elements
// (and the focus) while rows around it are added, removed or moved. Edits and
// button presses go up as bubbling events; the state comes back down through
// update(). Data enters the DOM through textContent and value only.

import { DIRECTIONS, PORT_TYPES, PROTOCOLS, SERVICES, sparkPath } from './rules.js';

const SVG = 'http://www.w3.org/2000/svg';
const SPARK_W = 80;
const SPARK_H = 18;

const PROTOCOL_TEXT = { tcp: 'TCP', udp: 'UDP', all: 'TCP and UDP' };
const PORT_TYPE_TEXT = { ALL: 'Any port', SELF: 'Port list', SYS: 'Services' };
const ADDRESS_DIR_TEXT = { src: 'as source', dest: 'as destination' };
const PORT_DIR_TEXT = { src: 'source ports', dest: 'destination ports' };

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'text') node.textContent = v;
    else if (k === 'className') node.className = v;
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

function select(id, field, options, texts) {
  const s = el('select', { id, 'data-field': field });
  for (const o of options) s.append(el('option', { value: o, text: texts[o] }));
  return s;
}

// A labelled control with room for its message.
function field(labelText, control, hint = '') {
  const wrap = el('div', { className: 'field' });
  const label = el('label', { for: control.id, className: 'field-label', text: labelText });
  const err = el('span', { id: `${control.id}-err`, className: 'field-error' });
  wrap.append(label, control);
  if (hint) wrap.append(el('span', { className: 'field-hint', text: hint }));
  wrap.append(err);
  return wrap;
}

export class RuleTable {
  constructor(tbody) {
    this.tbody = tbody;
    this.rows = new Map(); // key -> { tr, f: controls by name }
    this.open = new Set(); // keys whose service list is unfolded
    tbody.addEventListener('input', (e) => this.onInput(e));
    tbody.addEventListener('click', (e) => this.onClick(e));
    tbody.addEventListener('keydown', (e) => this.onKeydown(e));
  }

  emit(type, detail) {
    this.tbody.dispatchEvent(new CustomEvent(type, { bubbles: true, detail }));
  }

  keyOf(node) {
    const tr = node.closest('tr[data-key]');
    return tr ? Number(tr.dataset.key) : null;
  }

  onInput(e) {
    const control = e.target.closest('[data-field]');
    if (!control) return;
    const key = this.keyOf(control);
    const name = control.dataset.field;
    if (name === 'service') {
      this.emit('rule-edit', { key, field: 'service', value: { name: control.value, on: control.checked } });
    } else {
      const value = control.type === 'checkbox' ? control.checked : control.value;
      this.emit('rule-edit', { key, field: name, value });
    }
  }

  onClick(e) {
    const button = e.target.closest('button[data-action]');
    if (!button) return;
    const key = this.keyOf(button);
    if (button.dataset.action === 'services') {
      if (this.open.has(key)) this.open.delete(key);
      else this.open.add(key);
      this.fold(this.rows.get(key));
      return;
    }
    this.emit('rule-action', { key, action: button.dataset.action });
  }

  // Escape folds an open service list and goes back to its button.
  onKeydown(e) {
    if (e.key !== 'Escape') return;
    const panel = e.target.closest('.svc-panel');
    if (!panel) return;
    const key = this.keyOf(panel);
    this.open.delete(key);
    const row = this.rows.get(key);
    this.fold(row);
    row.f.svcButton.focus();
  }

  create(key) {
    const id = (name) => `r${key}-${name}`;
    const f = {};
    f.num = el('span', { className: 'num' });
    f.enabled = el('input', { type: 'checkbox', id: id('enabled'), 'data-field': 'enabled' });
    f.protocol = select(id('protocol'), 'protocol', PROTOCOLS, PROTOCOL_TEXT);
    f.minrate = el('input', { type: 'text', inputmode: 'numeric', id: id('minrate'), 'data-field': 'minrate', size: '7', autocomplete: 'off' });
    f.maxrate = el('input', { type: 'text', inputmode: 'numeric', id: id('maxrate'), 'data-field': 'maxrate', size: '7', autocomplete: 'off' });
    f.source = el('input', { type: 'text', id: id('source'), 'data-field': 'source', size: '16', autocomplete: 'off', spellcheck: 'false' });
    f.ip_direction = select(id('ip_direction'), 'ip_direction', DIRECTIONS, ADDRESS_DIR_TEXT);
    f.port_type = select(id('port_type'), 'port_type', PORT_TYPES, PORT_TYPE_TEXT);
    f.port_num = el('input', { type: 'text', id: id('port_num'), 'data-field': 'port_num', size: '12', autocomplete: 'off', spellcheck: 'false' });
    f.port_direction = select(id('port_direction'), 'port_direction', DIRECTIONS, PORT_DIR_TEXT);

    // Named "Services <what is picked>": its label, then its own text.
    f.svcButton = el('button', {
      type: 'button', className: 'svc-button', 'data-action': 'services', 'aria-expanded': 'false',
      'aria-controls': id('svc'), id: id('services'), 'aria-labelledby': `${id('svc-label')} ${id('services')}`,
    });
    f.svcPanel = el('fieldset', { id: id('svc'), className: 'svc-panel' });
    f.svcLegend = el('legend', { text: 'Services' });
    f.svcPanel.append(f.svcLegend);
    f.svcBoxes = new Map();
    for (const name of SERVICES) {
      const box = el('input', { type: 'checkbox', 'data-field': 'service', value: name, id: id(`svc-${name}`) });
      f.svcBoxes.set(name, box);
      f.svcPanel.append(el('label', { className: 'svc-item' }, [box, ` ${name}`]));
    }
    f.svcErr = el('span', { id: `${id('services')}-err`, className: 'field-error' });
    f.svcWrap = el('div', { className: 'field services' }, [
      el('span', { className: 'field-label', id: id('svc-label'), text: 'Services' }), f.svcButton, f.svcPanel, f.svcErr,
    ]);

    f.portNumWrap = field('Ports', f.port_num);
    f.rate = el('span', { className: 'rate' });
    f.path = document.createElementNS(SVG, 'path');
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('class', 'spark');
    svg.setAttribute('viewBox', `0 -1 ${SPARK_W} ${SPARK_H + 2}`);
    svg.setAttribute('width', String(SPARK_W));
    svg.setAttribute('height', String(SPARK_H + 2));
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('focusable', 'false');
    svg.append(f.path);
    f.totals = el('span', { className: 'totals' });

    const action = (name, text, cls = '') =>
      el('button', { type: 'button', 'data-action': name, className: cls }, [
        text, el('span', { className: 'sr-only', text: '' }),
      ]);
    f.up = action('up', 'Up');
    f.down = action('down', 'Down');
    f.copy = action('copy', 'Duplicate');
    f.remove = action('remove', 'Remove', 'danger');

    const enabledLabel = el('label', { for: f.enabled.id, className: 'check' }, [f.enabled, ' On']);
    const tr = el('tr', { 'data-key': String(key) }, [
      el('th', { scope: 'row', className: 'pos' }, [f.num]),
      el('td', { className: 'c-enabled' }, [enabledLabel]),
      el('td', { className: 'c-protocol' }, [field('Protocol', f.protocol)]),
      el('td', { className: 'c-rate' }, [field('Min KB/s', f.minrate)]),
      el('td', { className: 'c-rate' }, [field('Max KB/s', f.maxrate, '0: none')]),
      el('td', { className: 'c-source' }, [
        el('div', { className: 'pair' }, [field('Address', f.source), field('Address matched', f.ip_direction)]),
      ]),
      el('td', { className: 'c-ports' }, [
        el('div', { className: 'pair' }, [field('Ports', f.port_type), f.portNumWrap, f.svcWrap]),
        field('Ports matched', f.port_direction),
      ]),
      el('td', { className: 'c-traffic' }, [el('div', { className: 'now' }, [f.rate, svg]), f.totals]),
      el('td', { className: 'c-actions' }, [el('div', { className: 'buttons' }, [f.up, f.down, f.copy, f.remove])]),
    ]);
    // "Ports" labels the type select; the list input has its own.
    f.portNumWrap.querySelector('label').textContent = 'Port numbers';
    return { tr, f };
  }

  fold(row) {
    const open = this.open.has(Number(row.tr.dataset.key));
    row.f.svcButton.setAttribute('aria-expanded', String(open));
    row.f.svcPanel.hidden = !open;
    row.f.svcPanel.inert = !open;
  }

  // view: { rows, errors (per row), traffic(row) -> { rate, totals, history } }
  update(view) {
    const seen = new Set();
    let prev = null;
    view.rows.forEach((data, i) => {
      let row = this.rows.get(data.key);
      if (!row) {
        row = this.create(data.key);
        this.rows.set(data.key, row);
      }
      this.fill(row, data, i, view.rows.length, view.errors[i] || {}, view.traffic(data), view.busy);
      const want = prev ? prev.nextSibling : this.tbody.firstChild;
      if (want !== row.tr) this.tbody.insertBefore(row.tr, want);
      prev = row.tr;
      seen.add(data.key);
    });
    for (const [key, row] of this.rows) {
      if (!seen.has(key)) {
        row.tr.remove();
        this.rows.delete(key);
        this.open.delete(key);
      }
    }
  }

  fill(row, data, index, count, errors, traffic, busy) {
    const { f } = row;
    const n = index + 1;
    f.num.textContent = String(n);
    setValue(f.enabled, data.enabled);
    for (const name of ['protocol', 'minrate', 'maxrate', 'source', 'ip_direction', 'port_type', 'port_num', 'port_direction']) {
      setValue(f[name], data[name]);
    }
    f.portNumWrap.hidden = data.port_type !== 'SELF';
    f.svcWrap.hidden = data.port_type !== 'SYS';
    for (const [name, box] of f.svcBoxes) setValue(box, data.services.includes(name));
    // Names stored earlier that the page does not know stay visible.
    const unknown = data.services.filter((s) => !SERVICES.includes(s));
    f.svcButton.textContent = data.services.length ? `${data.services.join(', ')}` : 'None picked';
    f.svcLegend.textContent = `Services of rule ${n}`;
    if (unknown.length) f.svcButton.textContent += ' (unknown to this page)';
    this.fold(row);

    for (const name of ['minrate', 'maxrate', 'source', 'port_num']) {
      showError(row.tr, f[name], errors[name] || '');
    }
    showError(row.tr, f.svcButton, data.port_type === 'SYS' ? errors.port_num || '' : '');

    // Edits made while a save runs would be replaced by what it stored.
    for (const name of ['enabled', 'protocol', 'minrate', 'maxrate', 'source', 'ip_direction', 'port_type', 'port_num', 'port_direction', 'svcButton']) {
      f[name].disabled = busy;
    }
    for (const box of f.svcBoxes.values()) box.disabled = busy;
    f.up.disabled = busy || index === 0;
    f.down.disabled = busy || index === count - 1;
    f.remove.disabled = busy;
    f.copy.disabled = busy;
    for (const b of [f.up, f.down, f.copy, f.remove]) b.lastChild.textContent = ` rule ${n}`;
    row.tr.classList.toggle('off', !data.enabled);

    f.rate.textContent = traffic.rate;
    f.totals.textContent = traffic.totals;
    f.path.setAttribute('d', sparkPath(traffic.history, SPARK_W, SPARK_H));
  }

  // Puts the focus back on a row's button after the row moved.
  focus(key, action) {
    const row = this.rows.get(key);
    if (!row) return;
    const button = row.f[action];
    const target = button && !button.disabled ? button : [row.f.up, row.f.down, row.f.copy].find((b) => !b.disabled);
    if (target) target.focus();
  }

  // The first control of a row, for a row that was just added.
  focusFirst(key) {
    const row = this.rows.get(key);
    if (row) row.f.enabled.focus();
  }
}

function setValue(control, value) {
  if (control.type === 'checkbox') {
    if (control.checked !== value) control.checked = value;
  } else if (control.value !== value) {
    control.value = value;
  }
}

// The row may not be in the document yet: its message is looked up inside it.
function showError(tr, control, message) {
  const err = tr.querySelector(`#${control.id}-err`);
  if (message) {
    control.setAttribute('aria-invalid', 'true');
    control.setAttribute('aria-describedby', err.id);
  } else {
    control.removeAttribute('aria-invalid');
    control.removeAttribute('aria-describedby');
  }
  if (err.textContent !== message) err.textContent = message;
}

