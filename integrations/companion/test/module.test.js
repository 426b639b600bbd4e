'use strict'
// The module as Companion runs it, against the real station in demo mode. The demo's
// "Guitar Vox" (10.10.19.78:1) always has a low battery; "Lead Vox" (10.10.21.10:1) never.
const test = require('node:test')
const assert = require('node:assert/strict')
const { CompanionHost, feedback } = require('./companion_host.js')
const { startStation, lanRelay } = require('./station_support.js')

const LOW = '10.10.19.78:1'
const FINE = '10.10.21.10:1'

test('pairs, follows the feed, acts, and says so when the station goes or revokes it', { timeout: 120000 }, async (t) => {
	let station = await startStation()
	const relay = await lanRelay(station.port)
	const host = new CompanionHost()
	t.after(async () => { host.stop(); relay.close(); await station.stop() })
	await host.start()
	const fbs = {
		low: feedback('low', 'battery_low', { key: LOW, bars: 0 }),
		fine: feedback('fine', 'battery_low', { key: FINE, bars: 0 }),
		face: feedback('face', 'channel_face', { key: LOW, show: 'battery' }),
		link: feedback('link', 'link', {}),
	}
	const config = { host: '127.0.0.2', port: relay.port, pair_code: '' }
	await host.init(config, fbs)
	await host.until((h) => h.status.status === 'bad_config' && h.values.get('link').text === 'NOT\nPAIRED', 'not paired yet')

	// Pairing: the station's screen shows the request with our code and true address.
	await host.call('updateConfigAndLabel', { label: 'tessarine', config: { ...config, pair_code: '4821' } })
	let pending
	for (let i = 0; i < 50 && !pending; i++) {
		const s = await station.host('GET', '/status')
		pending = s.pair_pending
		if (!pending) await new Promise((r) => setTimeout(r, 100))
	}
	assert.ok(pending, 'the station shows the request')
	assert.equal(pending.code, '4821')
	assert.equal(pending.ip, '127.0.0.2')
	assert.deepEqual(pending.scopes, ['identify', 'linecheck'])
	assert.deepEqual(await station.host('POST', `/pair/decide?id=${pending.id}&ok=1`), { ok: 1 })
	await host.until((h) => h.status.status === 'ok' && h.values.get('low') === true, 'the low-battery feedback')
	assert.equal(host.values.get('fine'), false)
	assert.ok(host.saved && host.saved.token && host.saved.token.length >= 32, 'the token is kept in the config')
	// The demo's guitar also clips for 3 s of every 18, and clipping is the worse word.
	assert.match(host.values.get('face').text, /^Guitar Vox\n(LOW BATTERY|CLIPPING)$/)
	assert.equal(host.values.get('link').text, 'LINKED')
	assert.match(host.variables[`10_10_19_78_1_alarm`], /^(LOW BATTERY|CLIPPING)$/)
	// What the deck's channel keys show now, for the record.
	for (const p of host.definitions.presets.filter((p) => p.id.startsWith('ch_'))) {
		const fb = p.feedbacks[0]
		await host.call('updateFeedbacks', { feedbacks: { [p.id]: feedback(p.id, fb.feedbackId, fb.options) } })
	}
	await host.until((h) => h.definitions.presets.every((p) => !p.id.startsWith('ch_') || h.values.has(p.id)), 'every channel key')
	for (const p of host.definitions.presets.filter((p) => p.id.startsWith('ch_'))) {
		const v = host.values.get(p.id)
		t.diagnostic(`key ${p.id}: "${v.text.replace('\n', ' | ')}" bg #${v.bgcolor.toString(16).padStart(6, '0')}`)
	}
	// One key per channel (the demo has 8) beside the link, line-check and scene keys.
	const presets = host.definitions.presets
	assert.equal(presets.length, 11)
	const guitar = presets.find((p) => p.id === 'ch_10_10_19_78_1')
	assert.deepEqual(guitar.feedbacks[0], { feedbackId: 'channel_face', options: { key: LOW, show: 'battery' } })

	// Actions reach the station with the token; a recall is refused while the host forbids it.
	const run = (actionId, options) => host.call('executeAction', { action: { id: `a${Math.random()}`, controlId: 'bank:1', actionId, options, upgradeIndex: null, disabled: false }, surfaceId: undefined })
	await run('identify', { key: FINE })
	assert.ok(relay.lines.some((l) => l.startsWith('POST /identify?key=10.10.21.10%3A1&k=')), relay.lines.join('\n'))
	await run('linecheck', { do: 'start' })
	assert.equal((await station.host('GET', '/status')).linecheck.active, true)
	await run('linecheck', { do: 'stop' })
	assert.equal((await station.host('GET', '/status')).linecheck.active, false)
	await run('recall_scene', { n: 1 })
	assert.ok(host.log.some((l) => /scene recall refused/.test(l)), host.log.join(''))

	// The station restarts: the keys stop claiming anything, then come back without pairing again.
	const { port, dataDir } = station
	await station.stop()
	await host.until((h) => h.status.status === 'connection_failure' && h.values.get('low') === false &&
		h.values.get('link').text === 'STATION\nOFFLINE', 'the keys to show the station offline')
	station = await startStation({ port, dataDir })
	await host.until((h) => h.status.status === 'ok' && h.values.get('low') === true, 'back after the restart', 30000)

	// Revoked on the station: the link key says so and the token is dropped.
	const apps = (await station.host('GET', '/status')).paired_apps
	assert.equal(apps.length, 1)
	await station.host('POST', `/pair/revoke?id=${apps[0].id}`)
	await host.until((h) => h.status.status === 'authentication_failure' && h.values.get('link').text === 'TOKEN\nREVOKED', 'revoked status')
	assert.equal(host.saved.token, '')
})

// The package the module tooling builds (npm run package) is what a user installs: it must
// start on its own, with no node_modules beside it.
const path = require('node:path')
const fs = require('node:fs')
const PKG = path.join(__dirname, '../pkg')
test('the packaged module starts and asks to be paired', { timeout: 60000, skip: !fs.existsSync(path.join(PKG, 'main.js')) && 'not packaged' }, async (t) => {
	const station = await startStation()
	const host = new CompanionHost()
	t.after(async () => { host.stop(); await station.stop() })
	const alone = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'tess-pkg-'))
	fs.cpSync(PKG, alone, { recursive: true })
	t.after(() => fs.rmSync(alone, { recursive: true, force: true }))
	await host.start(alone)
	await host.init({ host: '127.0.0.1', port: station.port, pair_code: '' }, { link: feedback('link', 'link', {}) })
	await host.until((h) => h.status.status === 'bad_config' && h.values.get('link').text === 'NOT\nPAIRED', 'the packaged module to run')
})
