'use strict'
// Feedbacks, variables, actions and presets, built from a Station. Kept apart from the
// Companion instance so they can be run against a real station in tests.
const S = require('./state.js')

const rgb = (r, g, b) => ((r & 0xff) << 16) | ((g & 0xff) << 8) | (b & 0xff)
const COLOR = {
	black: rgb(0, 0, 0),
	white: rgb(255, 255, 255),
	red: rgb(200, 0, 0),
	amber: rgb(230, 150, 0),
	green: rgb(0, 140, 60),
	grey: rgb(60, 60, 60),
	blue: rgb(0, 80, 170),
}

function channelChoices(station) {
	const out = [...station.cards.values()].map((c) => ({ id: c.address, label: `${S.displayName(c)} (${c.address})` }))
	return out.length ? out : [{ id: '', label: 'no channels yet' }]
}

function channelOption(station) {
	const choices = channelChoices(station)
	return { type: 'dropdown', id: 'key', label: 'Channel', choices, default: choices[0].id, allowCustom: true }
}

function extraFor(station, key) {
	return S.txState(station.records.get(key))
}

function feedbacks(station) {
	const card = (fb) => station.cards.get(fb.options.key)
	const ch = channelOption(station)
	const linked = () => station.state === 'online'
	return {
		alarm: {
			type: 'boolean',
			name: 'Channel in alarm (any)',
			description: 'Offline, low RF, RF interference, RF muted, clipping, low battery or any other alarm the station raises',
			defaultStyle: { bgcolor: COLOR.red, color: COLOR.white },
			options: [ch],
			callback: (fb) => linked() && S.alarms(card(fb), extraFor(station, fb.options.key)).length > 0,
		},
		offline: {
			type: 'boolean',
			name: 'Channel offline',
			defaultStyle: { bgcolor: COLOR.grey, color: COLOR.white },
			options: [ch],
			callback: (fb) => linked() && !!card(fb) && !card(fb).online,
		},
		rf_low: {
			type: 'boolean',
			name: 'RF below its threshold',
			description: "On when the station's low-RF alarm is on for the channel",
			defaultStyle: { bgcolor: COLOR.red, color: COLOR.white },
			options: [ch],
			callback: (fb) => linked() && S.alarms(card(fb)).includes('rf'),
		},
		battery_low: {
			type: 'boolean',
			name: 'Battery low',
			description: "On when the station's low-battery alarm is on, or at or under the bars given",
			defaultStyle: { bgcolor: COLOR.amber, color: COLOR.black },
			options: [ch, { type: 'number', id: 'bars', label: 'Or at most bars (0 = the station decides)', default: 0, min: 0, max: 5 }],
			callback: (fb) => {
				const c = card(fb)
				if (!linked() || !c || !c.online) return false
				const bars = S.batteryBars(c)
				return S.alarms(c).includes('batt') || (fb.options.bars > 0 && bars !== null && bars <= fb.options.bars)
			},
		},
		muted: {
			type: 'boolean',
			name: 'Transmitter muted / off air',
			defaultStyle: { bgcolor: COLOR.amber, color: COLOR.black },
			options: [ch],
			callback: (fb) => linked() && !!card(fb) && card(fb).online && extraFor(station, fb.options.key).muted,
		},
		on_air: {
			type: 'boolean',
			name: 'On air',
			defaultStyle: { bgcolor: COLOR.green, color: COLOR.white },
			options: [ch],
			callback: (fb) => {
				const c = card(fb)
				return linked() && !!c && c.online && extraFor(station, fb.options.key).onAir === true
			},
		},
		// One key tells the whole story: its text and colour follow the channel.
		channel_face: {
			type: 'advanced',
			name: 'Channel face (text and colour)',
			options: [ch, { type: 'dropdown', id: 'show', label: 'Value', default: 'battery', choices: [
				{ id: 'battery', label: 'Battery time' }, { id: 'rf', label: 'RF level' }, { id: 'frequency', label: 'Frequency' }] }],
			callback: (fb) => face(station, fb.options.key, fb.options.show),
		},
		link: {
			type: 'advanced',
			name: 'Station link',
			options: [],
			callback: () => linkFace(station),
		},
	}
}

function face(station, key, show) {
	if (station.state !== 'online') return linkFace(station)
	const c = station.cards.get(key)
	if (!c) return { text: 'no channel', bgcolor: COLOR.black, color: COLOR.white }
	const extra = extraFor(station, key)
	const a = S.alarms(c, extra)
	const bg = !a.length ? COLOR.black : a[0] === 'off' ? COLOR.grey : ['batt', 'tv'].includes(a[0]) ? COLOR.amber : COLOR.red
	return { text: S.buttonText(c, show, extra), bgcolor: bg, color: bg === COLOR.amber ? COLOR.black : COLOR.white }
}

// What a key says when the station is not there: the buttons must not keep a stale green.
function linkFace(station) {
	const text = {
		online: 'LINKED',
		offline: 'STATION\nOFFLINE',
		revoked: 'TOKEN\nREVOKED',
		denied: 'NOT\nPAIRED',
		pairing: 'APPROVE\nON HOST',
		idle: 'NOT\nPAIRED',
	}[station.state] || station.state.toUpperCase()
	return { text, bgcolor: station.state === 'online' ? COLOR.green : station.state === 'pairing' ? COLOR.blue : COLOR.grey, color: COLOR.white }
}

// Variable ids: one set per channel, named by its safe key.
function variableDefinitions(station) {
	const out = [
		{ variableId: 'link', name: 'Station link state' },
		{ variableId: 'scene', name: 'Current scene' },
		{ variableId: 'alarm_count', name: 'Channels in alarm' },
	]
	for (const c of station.cards.values()) {
		const n = S.displayName(c)
		for (const [id, what] of [['name', 'name'], ['label', 'label'], ['frequency', 'frequency (MHz)'], ['battery', 'battery time'], ['alarm', 'alarm word']])
			out.push({ variableId: `${c.key}_${id}`, name: `${n}: ${what}` })
	}
	return out
}

function variableValues(station) {
	let count = 0
	const out = { link: station.state, scene: station.scene && station.scene.name ? station.scene.name : '' }
	for (const c of station.cards.values()) {
		const extra = extraFor(station, c.address)
		const word = S.alarmWord(c, extra)
		if (word) count++
		out[`${c.key}_name`] = c.device_name || ''
		out[`${c.key}_label`] = S.displayName(c)
		out[`${c.key}_frequency`] = S.frequencyText(c)
		out[`${c.key}_battery`] = S.batteryTime(c)
		out[`${c.key}_alarm`] = word
	}
	out.alarm_count = count
	return out
}

function actions(station, log = () => {}) {
	const report = (what) => (r) => { if (!r.ok) log('warn', `${what} refused: ${r.body && r.body.error ? r.body.error : r.status}`) }
	return {
		identify: {
			name: 'Identify a channel (the receiver flashes)',
			options: [channelOption(station)],
			callback: async (a) => report('identify')(await station.identify(a.options.key)),
		},
		recall_scene: {
			name: 'Recall a scene (when the station allows remote recall)',
			options: [{ type: 'number', id: 'n', label: 'Scene number', default: 1, min: 1, max: 999 }],
			callback: async (a) => report('scene recall')(await station.recall(a.options.n)),
		},
		linecheck: {
			name: 'Line check: start or stop',
			options: [{ type: 'dropdown', id: 'do', label: 'Do', default: 'start', choices: [{ id: 'start', label: 'Start' }, { id: 'stop', label: 'Stop' }] }],
			callback: async (a) => report('line check')(await (a.options.do === 'stop' ? station.linecheckStop() : station.linecheckStart())),
		},
	}
}

// A 15-key deck (5 x 3): a link key, twelve channel keys, a line-check key and a scene key.
function presets(station) {
	const out = {}
	out.link = { type: 'button', category: 'Station', name: 'Station link', style: { text: 'LINK', size: '14', color: COLOR.white, bgcolor: COLOR.grey },
		steps: [{ down: [], up: [] }], feedbacks: [{ feedbackId: 'link', options: {} }] }
	out.linecheck = { type: 'button', category: 'Station', name: 'Line check', style: { text: 'LINE\nCHECK', size: '14', color: COLOR.white, bgcolor: COLOR.black },
		steps: [{ down: [{ actionId: 'linecheck', options: { do: 'start' } }], up: [] }, { down: [{ actionId: 'linecheck', options: { do: 'stop' } }], up: [] }], feedbacks: [] }
	out.scene_next = { type: 'button', category: 'Station', name: 'Scene 1', style: { text: 'SCENE 1', size: '14', color: COLOR.white, bgcolor: COLOR.black },
		steps: [{ down: [{ actionId: 'recall_scene', options: { n: 1 } }], up: [] }], feedbacks: [] }
	let i = 0
	for (const c of station.cards.values()) {
		if (i++ >= 12) break
		out[`ch_${c.key}`] = {
			type: 'button', category: 'Channels', name: S.displayName(c),
			style: { text: `$(tessarine:${c.key}_label)`, size: 'auto', color: COLOR.white, bgcolor: COLOR.black },
			steps: [{ down: [{ actionId: 'identify', options: { key: c.address } }], up: [] }],
			feedbacks: [{ feedbackId: 'channel_face', options: { key: c.address, show: c.kind === 'iem' ? 'frequency' : 'battery' } }],
		}
	}
	return out
}

module.exports = { feedbacks, variableDefinitions, variableValues, actions, presets, face, linkFace, COLOR }
