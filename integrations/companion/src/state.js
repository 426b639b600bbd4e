'use strict'
// What a button shows for one channel of the feed: pure functions of a feed card (and, for the
// transmitter's mute, of the dashboard record), so the module's look can be tested without
// Companion.

// The dashboard's own words, so a button and a card never disagree.
const ALARM_TEXT = {
	off: 'OFFLINE',
	rf: 'LOW RF',
	rfint: 'RF INTERFERENCE',
	clip: 'CLIPPING',
	muted: 'RF MUTED',
	batt: 'LOW BATTERY',
	tv: 'IN A TV CHANNEL',
}
// Worst first: the one word a small key has room for.
const ALARM_ORDER = ['off', 'rf', 'rfint', 'muted', 'clip', 'batt', 'tv']

function isNum(v) {
	return typeof v === 'number' && Number.isFinite(v)
}

// The alarms of a card in the order above; flags the station adds later still count.
function alarms(card, extra = {}) {
	if (!card) return []
	if (!card.online) return ['off']
	const flags = Array.isArray(card.flags) ? card.flags.filter((f) => typeof f === 'string') : []
	if (extra.muted && card.kind !== 'charger' && !flags.includes('muted')) flags.push('muted')
	const known = ALARM_ORDER.filter((f) => flags.includes(f))
	const other = flags.filter((f) => !ALARM_ORDER.includes(f))
	return [...known, ...other]
}

function alarmWord(card, extra = {}) {
	const a = alarms(card, extra)
	if (!a.length) return ''
	return ALARM_TEXT[a[0]] || String(a[0]).toUpperCase()
}

function batteryBars(card) {
	return card && isNum(card.battery) && card.battery >= 0 && card.battery <= 5 ? card.battery : null
}

// "2h 05m", "45m", or "" when the transmitter does not say.
function batteryTime(card) {
	const m = card && card.battery_runtime
	if (!isNum(m) || m < 0) return ''
	const h = Math.floor(m / 60)
	const mm = Math.round(m % 60)
	return h ? `${h}h ${String(mm).padStart(2, '0')}m` : `${mm}m`
}

function rfText(card) {
	if (!card || !card.online) return ''
	if (isNum(card.rf_dbm)) return `${Math.round(card.rf_dbm)} dBm`
	if (isNum(card.rf_level)) return `RF ${Math.round(card.rf_level)}`
	return ''
}

function frequencyText(card) {
	return card && isNum(card.frequency_mhz) ? card.frequency_mhz.toFixed(3) : ''
}

// The label the crew gave it, else the receiver's own name.
function displayName(card) {
	if (!card) return ''
	return card.name || card.device_name || card.address || ''
}

// The dashboard record's mute and on-air state: receivers report `mute` for a muted
// transmitter, in-ear packs `on_air`.
function txState(record) {
	if (!record || typeof record !== 'object') return { muted: false, onAir: null }
	const onAir = typeof record.on_air === 'boolean' ? record.on_air : null
	const muted = record.mute === true || record.mute === 'ON' || onAir === false
	return { muted, onAir: onAir === null ? !muted : onAir }
}

// A key's text: name on top, then the alarm word or the chosen value.
function buttonText(card, what, extra = {}) {
	if (!card) return 'no channel'
	const word = alarmWord(card, extra)
	const value =
		what === 'battery' ? batteryTime(card) || (batteryBars(card) === null ? '' : `${batteryBars(card)}/5`) :
		what === 'rf' ? rfText(card) :
		what === 'frequency' ? frequencyText(card) : ''
	return [displayName(card), word || value].filter(Boolean).join('\n')
}

module.exports = {
	ALARM_TEXT,
	alarms,
	alarmWord,
	batteryBars,
	batteryTime,
	rfText,
	frequencyText,
	displayName,
	txState,
	buttonText,
}
