// The page's rule logic without a browser: node --test rules.test.js
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  checkRow, checkRows, newRule, portList, routerRules, rowToRule, ruleToRow, source, sparkPath,
} from '../../web/js/rules.js';

const row = (over = {}) => ({ ...ruleToRow(newRule(), 1), ...over });

test('checkRow gives each field its message, on both sides of each limit', () => {
  const cases = [ // [row fields, bound, fields with a message]
    [{ minrate: '1', maxrate: '200000' }, 250000, []], [{ minrate: '0' }, 125000, ['minrate']],
    [{ minrate: '1.5' }, 125000, ['minrate']], [{ minrate: ' 7 ' }, 125000, []],
    [{ maxrate: '' }, 125000, ['maxrate']], [{ minrate: '500', maxrate: '499' }, 125000, ['minrate']],
    [{ minrate: '500', maxrate: '500' }, 125000, []], [{ minrate: '500', maxrate: '0' }, 125000, []],
    // The ceiling against the link: maxrate, or minrate without one; disabled rules are not applied.
    [{ maxrate: '1001' }, 1000, ['maxrate']], [{ maxrate: '1000' }, 1000, []],
    [{ minrate: '1001', maxrate: '0' }, 1000, ['minrate']], [{ minrate: '1001', maxrate: '0', enabled: false }, 1000, []],
    [{ source: '10.0.0.0/33' }, 125000, ['source']], [{ port_type: 'SELF', port_num: '' }, 125000, ['port_num']],
    [{ port_type: 'SYS', services: [] }, 125000, ['port_num']], [{ port_type: 'SYS', services: ['cifs'] }, 125000, []],
  ];
  for (const [over, bound, fields] of cases) {
    assert.deepEqual(Object.keys(checkRow(row(over), bound)).sort(), fields, JSON.stringify(over));
  }
});

test('ports and sources are taken as the module takes them', () => {
  const cases = [ // [check, text, accepted]
    [portList, '65535', true], [portList, '65536', false], [portList, ' 80 , 443 ', true], [portList, '80,,443', false],
    [portList, '1000-2000', true], [portList, '1000 - 2000', false], [portList, '2000-1000', false],
    [portList, '80,1000-2000', false], [portList, 'http', false], [portList, '', false],
    [source, 'ALL', true], [source, '', true], [source, '10.255.0.0/32', true], [source, '256.1.1.1', false],
    [source, '10.0.0.01', false], [source, '2001:db8::/48', true], [source, '::ffff:1.2.3.4', true],
    [source, '2001:db8::/129', false], [source, '1::2::3', false], [source, '1:2:3:4::5:6:7:8', false], [source, 'AA-BB-CC-DD-EE-FF', true],
    [source, 'aa:bb-cc:dd:ee:ff', false], [source, 'example.com', false],
  ];
  for (const [check, text, ok] of cases) assert.equal(check(text) === '', ok, `${check.name} ${text}`);
});

test('a stored rule comes back unchanged through a row; what the server judges goes as typed', () => {
  for (const rule of [
    { enabled: true, protocol: 'tcp', minrate: 100, maxrate: 2000, source: '192.168.1.0/24', ip_direction: 'src', port_type: 'SELF', port_num: '80,443', port_direction: 'dest' },
    { enabled: false, protocol: 'all', minrate: 5, maxrate: 0, source: 'all', ip_direction: 'dest', port_type: 'SYS', port_num: 'cifs,ssh', port_direction: 'src' },
  ]) assert.deepEqual(rowToRule(ruleToRow(rule, 1, 1)), rule);
  assert.equal(rowToRule(row({ minrate: 'ten' })).minrate, 'ten');
});

test('checkRows, routerRules and sparkPath', () => {
  const rows = (n, minrate) => Array.from({ length: n }, () => row({ minrate: String(minrate) }));
  // At most 100 rules; the guarantees leave 10 KB/s of the link to other traffic.
  for (const [list, bound, refused] of [[rows(100, 1), 125000, false], [rows(101, 1), 125000, true],
    [rows(2, 495), 1000, false], [rows(2, 496), 1000, true], [[row({ minrate: '999', enabled: false })], 1000, false]]) {
    assert.equal(checkRows(list, bound).table !== '', refused, `${list.length} x ${list[0].minrate}`);
  }
  // The last device's rules, and whether the devices agree.
  const [a, b] = [{ minrate: 1 }, { minrate: 2 }];
  assert.deepEqual(routerRules({ rules: [a, b, a, b], total: 2 }), { rules: [a, b], consistent: true });
  assert.deepEqual(routerRules({ rules: [a, a, b], total: 2 }), { rules: [a, b], consistent: false });
  assert.deepEqual(routerRules({ rules: [a], total: 0 }), { rules: [], consistent: false });
  assert.equal(sparkPath([0, 5, 10], 20, 10), 'M0.0,10.0 L10.0,5.0 L20.0,0.0');
  assert.equal(sparkPath([0, 0], 20, 10), 'M0.0,10.0 L20.0,10.0');
});
