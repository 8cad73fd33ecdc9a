// The only place that talks to tcapi. Every request carries the token that
// the address tcapi printed holds (#token=...), kept for the browser session
// and taken out of the visible address.

const TOKEN_KEY = 'tcapi-token';

export const RULES_API = 'ORVI.Core.Network.TrafficControl.Rules';
export const ROUTER_RULES_API = 'ORVI.Core.Network.TrafficControl.RouterRules';

// The module's answer codes, as the people who use the page read them.
export const CODE_TEXT = {
  101: 'a rule is invalid (or there are more than 100)',
  114: 'a parameter is missing or malformed',
  1200: 'the appliance is not in router mode',
  1201: 'storing or applying the rules failed',
  1202: 'a ceiling exceeds the link',
  1203: 'the guaranteed rates exceed the link',
  1204: 'the new rules failed and the live rules could not be re-applied',
  4311: 'no such interface',
};

export class ApiError extends Error {
  // code: the module's answer code, or null for a refusal by tcapi itself
  // (status is then the HTTP status).
  constructor(message, code = null, status = 0) {
    super(message);
    this.code = code;
    this.status = status;
  }
}

export function codeText(code) {
  return `${code}: ${CODE_TEXT[code] || 'an error without a known meaning'}`;
}

let token = '';

// Reads the token from the address (once) or the session; true when there is one.
export function takeToken() {
  const hash = new URLSearchParams(window.location.hash.slice(1));
  const fromAddress = hash.get('token');
  if (fromAddress) {
    sessionStorage.setItem(TOKEN_KEY, fromAddress);
    hash.delete('token');
    const rest = hash.toString();
    const clean = window.location.pathname + window.location.search + (rest ? `#${rest}` : '');
    window.history.replaceState(null, '', clean);
  }
  token = sessionStorage.getItem(TOKEN_KEY) || '';
  return token !== '';
}

async function request(path, init) {
  let res;
  try {
    res = await fetch(path, {
      ...init,
      headers: { ...(init.headers || {}), Authorization: `Bearer ${token}` },
      credentials: 'omit',
      cache: 'no-store',
    });
  } catch (e) {
    throw new ApiError('tcapi cannot be reached: is `tcapi serve` still running?');
  }
  let body = null;
  try {
    body = await res.json();
  } catch (e) {
    body = null;
  }
  if (res.status === 401) {
    throw new ApiError(
      'tcapi refused the page\'s token: open the address that `tcapi serve` printed again.',
      null,
      401,
    );
  }
  if (!body || typeof body !== 'object') {
    throw new ApiError(`tcapi answered ${res.status} without a readable body`, null, res.status);
  }
  if (body.success === true) return body.data;
  const error = body.error || {};
  if (Number.isInteger(error.code)) {
    throw new ApiError(codeText(error.code), error.code, res.status);
  }
  throw new ApiError(String(error.message || `tcapi answered ${res.status}`), null, res.status);
}

// A method of the module: POST /api/<API>/1/<method> with params as JSON.
export function call(api, method, params) {
  return request(`/api/${api}/1/${method}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(params),
  });
}

// One of the host's own endpoints: GET /api/host/<name>?<query>.
export function host(name, query = {}) {
  const q = new URLSearchParams(query).toString();
  return request(`/api/host/${name}${q ? `?${q}` : ''}`, { method: 'GET' });
}

// One of the host's own actions: POST /api/host/<name> with body as JSON.
export function hostPost(name, body = {}) {
  return request(`/api/host/${name}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}
