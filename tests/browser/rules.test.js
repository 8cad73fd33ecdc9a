// The page's rule logic without a browser: node --test rules.test.js
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  checkRow, checkRows, newRule, portList, routerRules, rowToRule, ruleToRow, source, sparkPath,
} from '../../web/js/rules.js';

const row = (over = {}) => ({ ...ruleToRow(newRule(), 1), ...over });

test('checkRow gives each field its message, on both sides of each limit', () => {
  const cases = [
    // [row fields, bound, fields with a message]
    [{}, 125000, []],
    [{ minrate: '1', maxrate: '200000' }, 250000, []],
    [{ minrate: '0' }, 125000, ['minrate']],
    [{ minrate: '200001' }, 250000, ['minrate']],
    [{ minrate: '1.5' }, 125000, ['minrate']],
    [{ minrate: ' 7 ' }, 125000, []],
    [{ maxrate: '-1' }, 125000, ['maxrate']],
    [{ maxrate: '' }, 125000, ['maxrate']],
    [{ minrate: '500', maxrate: '499' }, 125000, ['minrate']],
    [{ minrate: '500', maxrate: '500' }, 125000, []],
    [{ minrate: '500', maxrate: '0' }, 125000, []],
    // The ceiling against the link: maxrate, or minrate without one; disabled rules are not applied.
    [{ maxrate: '1001' }, 1000, ['maxrate']],
    [{ maxrate: '1000' }, 1000, []],
    [{ minrate: '1001', maxrate: '0' }, 1000, ['minrate']],
    [{ minrate: '1001', maxrate: '0', enabled: false }, 1000, []],
    [{ source: '10.0.0.0/33' }, 125000, ['source']],
    [{ port_type: 'SELF', port_num: '' }, 125000, ['port_num']],
    [{ port_type: 'SELF', port_num: '80, 443' }, 125000, []],
    [{ port_type: 'SYS', services: [] }, 125000, ['port_num']],
    [{ port_type: 'SYS', services: ['cifs'] }, 125000, []],
  ];
  for (const [over, bound, fields] of cases) {
    assert.deepEqual(Object.keys(checkRow(row(over), bound)).sort(), fields, JSON.stringify(over));
  }
});

test('portList takes ports and one lone range, as the module does', () => {
  const cases = [
    ['80', true], ['0', true], ['65535', true], ['65536', false], ['80,443', true],
    [' 80 , 443 ', true], ['80,,443', false], ['1000-2000', true], [' 1000-2000 ', true], ['1000 - 2000', false], ['2000-1000', false],
    ['80,1000-2000', false], ['1-2-3', false], ['http', false], ['-5', false], ['', false],
  ];
  for (const [text, ok] of cases) assert.equal(portList(text) === '', ok, text);
});

test('source takes all, addresses, prefixes and MAC addresses', () => {
  const cases = [
    ['all', true], ['ALL', true], ['', true], ['192.168.1.1', true], ['10.0.0.0/8', true],
    ['10.0.0.0/32', true], ['10.0.0.0/33', false], ['256.1.1.1', false], ['10.0.0.01', false], ['1.2.3', false],
    ['2001:db8::1', true], ['2001:db8::/48', true], ['::1', true], ['::ffff:1.2.3.4', true],
    ['2001:db8::/129', false], ['1::2::3', false], ['1:2:3:4:5:6:7:8:9', false],
    ['aa:bb:cc:dd:ee:ff', true], ['AA-BB-CC-DD-EE-FF', true], ['aa:bb-cc:dd:ee:ff', false],
    ['example.com', false], ['10.0.0.1/8/8', false],
  ];
  for (const [text, ok] of cases) assert.equal(source(text) === '', ok, text);
});

test('a stored rule comes back unchanged through a row', () => {
  const stored = [
    { enabled: true, protocol: 'tcp', minrate: 100, maxrate: 2000, source: '192.168.1.0/24', ip_direction: 'src', port_type: 'SELF', port_num: '80,443', port_direction: 'dest' },
    { enabled: false, protocol: 'all', minrate: 5, maxrate: 0, source: 'all', ip_direction: 'dest', port_type: 'SYS', port_num: 'cifs,ssh', port_direction: 'src' },
    { enabled: true, protocol: 'udp', minrate: 1, maxrate: 0, source: 'all', ip_direction: 'dest', port_type: 'ALL', port_num: '', port_direction: 'dest' },
  ];
  for (const rule of stored) assert.deepEqual(rowToRule(ruleToRow(rule, 1, 1)), rule);
  // What the server must judge goes as typed.
  assert.equal(rowToRule(row({ minrate: 'ten' })).minrate, 'ten');
});

test('checkRows counts the rules and the guaranteed rates against the link', () => {
  const rows = (n, minrate) => Array.from({ length: n }, () => row({ minrate: String(minrate) }));
  const cases = [
    [rows(100, 1), 125000, false],
    [rows(101, 1), 125000, true],
    [rows(2, 495), 1000, false], // 990 plus the 10 KB/s kept for other traffic
    [rows(2, 496), 1000, true],
    [[row({ minrate: '999', enabled: false })], 1000, false],
  ];
  for (const [list, bound, refused] of cases) {
    assert.equal(checkRows(list, bound).table !== '', refused, `${list.length} x ${list[0].minrate}`);
  }
});

test('routerRules shows the last device\'s rules and tells when the devices differ', () => {
  const a = { minrate: 1 };
  const b = { minrate: 2 };
  const cases = [
    [{ rules: [], total: 0 }, [], true],
    [{ rules: [a, b, a, b], total: 2 }, [a, b], true],
    [{ rules: [a, a, b], total: 2 }, [a, b], false],
    [{ rules: [a], total: 0 }, [], false],
  ];
  for (const [data, rules, consistent] of cases) {
    assert.deepEqual(routerRules(data), { rules, consistent }, JSON.stringify(data));
  }
});

test('sparkPath scales the largest value to the top', () => {
  assert.equal(sparkPath([0, 5, 10], 20, 10), 'M0.0,10.0 L10.0,5.0 L20.0,0.0');
  assert.equal(sparkPath([0, 0], 20, 10), 'M0.0,10.0 L20.0,10.0');
  assert.equal(sparkPath([], 20, 10), '');
});
