// Rules without the DOM: defaults, the rows the table edits and the rule
// objects the API takes, early checks that mirror the server's (the server
// stays the judge), and the figures shown beside each rule.

export const MAX_RULES = 100;
export const MAX_RATE = 200000; // KB/s, the module's limit for both rates

// The appliance's named services, as the rule store knows them.
export const SERVICES = [
  'afp', 'cifs', 'dhcp', 'dns', 'ftp', 'http', 'https', 'nfs', 'ntp', 'rsync', 'smtp', 'ssh',
  'telnet',
];

export const PROTOCOLS = ['tcp', 'udp', 'all'];
export const PORT_TYPES = ['ALL', 'SELF', 'SYS'];
export const DIRECTIONS = ['src', 'dest'];

export function newRule() {
  return {
    enabled: true,
    protocol: 'tcp',
    minrate: 100,
    maxrate: 0,
    source: 'all',
    ip_direction: 'src',
    port_type: 'ALL',
    port_num: '',
    port_direction: 'dest',
  };
}

function splitList(text) {
  return String(text)
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

// A row holds what is typed, as text, so that nothing is lost or rounded
// before the server has judged it. origin: the rule's 1-based place in the
// stored list (its traffic figures are found by it), null for a new row.
export function ruleToRow(rule, key, origin = null) {
  const portType = PORT_TYPES.includes(rule.port_type) ? rule.port_type : 'ALL';
  const portNum = rule.port_num == null ? '' : String(rule.port_num);
  return {
    key,
    origin,
    enabled: rule.enabled !== false,
    protocol: PROTOCOLS.includes(rule.protocol) ? rule.protocol : 'tcp',
    minrate: rule.minrate == null ? '' : String(rule.minrate),
    maxrate: rule.maxrate == null ? '' : String(rule.maxrate),
    source: rule.source == null || rule.source === '' ? 'all' : String(rule.source),
    // Stored without a direction, a rule matches the destination address.
    ip_direction: rule.ip_direction === 'src' ? 'src' : 'dest',
    port_type: portType,
    port_num: portType === 'SELF' ? portNum : '',
    services: portType === 'SYS' ? splitList(portNum) : [],
    port_direction: rule.port_direction === 'src' ? 'src' : 'dest',
  };
}

// Whole numbers go as numbers; anything else goes as typed, for the server
// to refuse with its own code.
function numberOrText(text) {
  const t = String(text).trim();
  return /^-?\d{1,15}$/.test(t) ? Number(t) : t;
}

export function rowToRule(row) {
  return {
    enabled: row.enabled,
    protocol: row.protocol,
    minrate: numberOrText(row.minrate),
    maxrate: numberOrText(row.maxrate),
    source: row.source.trim() === '' ? 'all' : row.source.trim(),
    ip_direction: row.ip_direction,
    port_type: row.port_type,
    port_num:
      row.port_type === 'SYS' ? row.services.join(',') : row.port_type === 'SELF' ? row.port_num : '',
    port_direction: row.port_direction,
  };
}

// ---- checks: each gives '' or a sentence for the field's message

export function wholeNumber(text, min, max) {
  const t = String(text).trim();
  if (!/^\d{1,7}$/.test(t) || Number(t) < min || Number(t) > max) {
    return `a whole number from ${min} to ${max}`;
  }
  return '';
}

function port(text) {
  return /^\d{1,5}$/.test(text) && Number(text) <= 65535;
}

// "80", "80, 443" or one range "1000-2000" (alone): as the module checks them.
export function portList(text) {
  const items = String(text).split(',').map((s) => s.trim());
  if (items.length === 1 && items[0] === '') return 'give a port, a list such as 80,443, or a range such as 1000-2000';
  const ranges = items.filter((s) => s.includes('-'));
  if (ranges.length > 0) {
    if (items.length > 1) return 'a range such as 1000-2000 must be alone';
    const [lo, hi, extra] = ranges[0].split('-'); // no blanks inside a range
    if (extra !== undefined || !port(lo) || !port(hi)) return 'ports are whole numbers from 0 to 65535';
    if (Number(lo) > Number(hi)) return 'the range must go from low to high';
    return '';
  }
  if (!items.every(port)) return 'ports are whole numbers from 0 to 65535, separated by commas';
  return '';
}

function ipv4(text) {
  const parts = text.split('.');
  // No leading zeros: the rule store's parser refuses them.
  return parts.length === 4 && parts.every((p) => /^(0|[1-9]\d{0,2})$/.test(p) && Number(p) <= 255);
}

function ipv6(text) {
  if (!/^[0-9a-fA-F:.]+$/.test(text) || !text.includes(':')) return false;
  const halves = text.split('::');
  if (halves.length > 2) return false;
  const groups = (h) => (h === '' ? [] : h.split(':'));
  const all = halves.flatMap(groups);
  let count = all.length;
  if (all.length > 0 && all[all.length - 1].includes('.')) {
    if (!ipv4(all[all.length - 1])) return false;
    all.pop();
    count += 1; // an embedded IPv4 address takes two groups
  }
  if (!all.every((g) => /^[0-9a-fA-F]{1,4}$/.test(g))) return false;
  return halves.length === 2 ? count <= 7 : count === 8;
}

// "all", an IPv4 or IPv6 address or prefix, or a MAC address.
export function source(text) {
  const t = String(text).trim();
  if (t === '' || t.toLowerCase() === 'all') return '';
  if (/^[0-9a-fA-F]{2}([:-])[0-9a-fA-F]{2}(\1[0-9a-fA-F]{2}){4}$/.test(t)) return '';
  const [addr, prefix, extra] = t.split('/');
  const v6 = addr.includes(':');
  const ok = v6 ? ipv6(addr) : ipv4(addr);
  const maxPrefix = v6 ? 128 : 32;
  const prefixOk =
    prefix === undefined || (/^\d{1,3}$/.test(prefix) && Number(prefix) <= maxPrefix);
  if (extra === undefined && ok && prefixOk) return '';
  return 'all, an IPv4 or IPv6 address or prefix (10.0.0.0/8), or a MAC address';
}

// What the rule store keeps back for traffic that no rule matches.
export function reserve(bound) {
  return Math.max(1, Math.floor(bound / 100));
}

// Messages for the fields of one row: { field: sentence }.
export function checkRow(row, bound) {
  const errors = {};
  const min = wholeNumber(row.minrate, 1, MAX_RATE);
  const max = wholeNumber(row.maxrate, 0, MAX_RATE);
  if (min) errors.minrate = `Min rate: ${min} KB/s`;
  if (max) errors.maxrate = `Max rate: ${max} KB/s (0: no ceiling)`;
  if (!min && !max) {
    const minN = Number(row.minrate);
    const maxN = Number(row.maxrate);
    if (maxN !== 0 && minN > maxN) {
      errors.minrate = 'Min rate is above the max rate';
    } else if (row.enabled && bound > 0) {
      const ceiling = maxN !== 0 ? maxN : minN;
      if (ceiling > bound) {
        errors[maxN !== 0 ? 'maxrate' : 'minrate'] = `Above the link bound of ${bound} KB/s`;
      }
    }
  }
  const src = source(row.source);
  if (src) errors.source = `Source: ${src}`;
  if (row.port_type === 'SELF') {
    const p = portList(row.port_num);
    if (p) errors.port_num = `Ports: ${p}`;
  } else if (row.port_type === 'SYS' && row.services.length === 0) {
    errors.port_num = 'Services: pick at least one';
  }
  return errors;
}

// The checks of a whole list: per-row messages and one for the table.
export function checkRows(rows, bound) {
  const perRow = rows.map((row) => checkRow(row, bound));
  let table = '';
  if (rows.length > MAX_RULES) {
    table = `At most ${MAX_RULES} rules can be saved; there are ${rows.length}.`;
  } else if (bound > 0) {
    let sum = 0;
    for (const row of rows) {
      if (row.enabled && !wholeNumber(row.minrate, 1, MAX_RATE)) sum += Number(row.minrate);
    }
    if (sum + reserve(bound) > bound) {
      table =
        `The guaranteed rates add up to ${sum} KB/s; with ${reserve(bound)} KB/s kept for ` +
        `other traffic that is above the link bound of ${bound} KB/s.`;
    }
  }
  return { perRow, table };
}

export function hasErrors(check) {
  return check.table !== '' || check.perRow.some((e) => Object.keys(e).length > 0);
}

// RouterRules load answers the rules of every device of the direction one
// after the other, with total the count of the last. The last device's are
// the ones shown; the others should be copies of them.
export function routerRules(data) {
  const rules = Array.isArray(data.rules) ? data.rules : [];
  const total = Number.isInteger(data.total) ? data.total : rules.length;
  if (total <= 0) return { rules: [], consistent: rules.length === 0 };
  const last = rules.slice(rules.length - total);
  let consistent = rules.length % total === 0;
  const text = JSON.stringify(last);
  for (let i = 0; consistent && i < rules.length; i += total) {
    consistent = JSON.stringify(rules.slice(i, i + total)) === text;
  }
  return { rules: last, consistent };
}

// ---- figures

export function formatBytes(n) {
  const units = ['B', 'kB', 'MB', 'GB', 'TB'];
  let v = Number(n) || 0;
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i += 1;
  }
  return `${i === 0 || v >= 100 ? Math.round(v) : v.toFixed(1)} ${units[i]}`;
}

// Bytes per second as KB/s (1 KB = 1000 bytes), the unit of the rates.
export function formatRate(bytesPerSecond) {
  const kb = (Number(bytesPerSecond) || 0) / 1000;
  return `${kb >= 100 || kb === 0 ? Math.round(kb) : kb.toFixed(1)} KB/s`;
}

// An SVG path through the values, scaled to width x height (largest value
// at the top; all zero is a flat line at the bottom).
export function sparkPath(values, width, height) {
  if (values.length === 0) return '';
  const top = Math.max(...values, 0);
  const step = values.length > 1 ? width / (values.length - 1) : 0;
  return values
    .map((v, i) => {
      const y = top > 0 ? height - (Math.max(v, 0) / top) * height : height;
      return `${i === 0 ? 'M' : 'L'}${(i * step).toFixed(1)},${y.toFixed(1)}`;
    })
    .join(' ');
}
