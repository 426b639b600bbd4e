'use strict'
const test = require('node:test')
const assert = require('node:assert/strict')
const S = require('../src/state.js')

const card = (over) => ({ address: '10.0.0.5:1', key: '10_0_0_5_1', name: 'Lead Vox', device_name: 'AD4D A', online: true, flags: [], ...over })

test('the worst alarm names the key; offline hides every other flag', () => {
	const cases = [
		[card({}), {}, ''],
		[card({ flags: ['batt', 'rf'] }), {}, 'LOW RF'],
		[card({ flags: ['clip'] }), { muted: true }, 'RF MUTED'],
		[card({ online: false, flags: ['batt'] }), {}, 'OFFLINE'],
		[card({ flags: ['newalarm'] }), {}, 'NEWALARM'],
		[card({ kind: 'charger' }), { muted: true }, ''],
	]
	for (const [c, extra, want] of cases) assert.equal(S.alarmWord(c, extra), want, JSON.stringify(c.flags))
})

test('battery and RF read only real numbers', () => {
	const cases = [
		[{ battery_runtime: 125 }, '2h 05m'], [{ battery_runtime: 45 }, '45m'],
		[{ battery_runtime: null }, ''], [{ battery_runtime: 'N/A' }, ''],
	]
	for (const [over, want] of cases) assert.equal(S.batteryTime(card(over)), want)
	assert.equal(S.batteryBars(card({ battery: 6 })), null)
	assert.equal(S.batteryBars(card({ battery: 0 })), 0)
	assert.equal(S.rfText(card({ rf_dbm: -61.6, rf_level: 80 })), '-62 dBm')
	assert.equal(S.rfText(card({ rf_dbm: null, rf_level: 80 })), 'RF 80')
	assert.equal(S.rfText(card({ online: false, rf_dbm: -60 })), '')
})

test('mute and on air from the receiver record', () => {
	assert.deepEqual(S.txState({ mute: true }), { muted: true, onAir: false })
	assert.deepEqual(S.txState({ on_air: false }), { muted: true, onAir: false })
	assert.deepEqual(S.txState({ on_air: true }), { muted: false, onAir: true })
	assert.deepEqual(S.txState(undefined), { muted: false, onAir: null })
})
