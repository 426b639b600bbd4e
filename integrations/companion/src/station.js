'use strict'
// The link to one station: the approval handshake, the feed and the few commands a button
// sends. It never throws at its caller; what went wrong is its `state` and `message`.
const http = require('node:http')
const crypto = require('node:crypto')
const { EventEmitter } = require('node:events')

const SCOPES = 'identify,linecheck'
// A control surface waits this long for one fetch at most; the station answers well within it.
const FETCH_MS = 1500

class Station extends EventEmitter {
	constructor({ host, port = 1176, token = '', name = 'Companion', pollMs = 1000, localAddress } = {}) {
		super()
		this.host = host
		this.port = Number(port) || 1176
		this.token = token || ''
		this.name = name
		this.pollMs = pollMs
		this.localAddress = localAddress
		this.state = 'idle' // idle, pairing, online, offline, revoked, denied
		this.message = ''
		this.cards = new Map() // channel key -> feed card
		this.records = new Map() // channel key -> mute/on-air from the dashboard record
		this.scene = {}
		this.linecheck = { active: false, pending: [] }
		this._etag = ''
		this._timer = null
		this._running = false
		this._failures = 0
		this._pairing = null
	}

	request(method, path, params = {}, headers = {}) {
		const q = new URLSearchParams(params)
		if (this.token) q.set('k', this.token)
		const qs = q.toString()
		return new Promise((resolve) => {
			const req = http.request(
				{
					host: this.host,
					port: this.port,
					method,
					path: qs ? `${path}?${qs}` : path,
					headers: { ...headers, 'Content-Length': '0' },
					localAddress: this.localAddress,
					timeout: FETCH_MS,
				},
				(res) => {
					const chunks = []
					res.on('data', (c) => chunks.push(c))
					res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }))
					res.on('error', (e) => resolve({ status: 0, error: e.message }))
				}
			)
			req.on('timeout', () => req.destroy(new Error('no answer in time')))
			req.on('error', (e) => resolve({ status: 0, error: e.message }))
			req.end()
		})
	}

	_set(state, message) {
		if (state === this.state && message === this.message) return
		this.state = state
		this.message = message
		this.emit('state', state, message)
	}

	// Asks the operator for a token: `code` is the four digits the user sees on the key and on the
	// station's screen. Resolves with the final state.
	async pair(code, { pollMs = 1000, limitMs = 70000 } = {}) {
		if (this._pairing) return this._pairing
		this._pairing = (async () => {
			const nonce = crypto.randomBytes(24).toString('base64url')
			this.token = ''
			const r = await this.request('POST', '/pair/request', { name: this.name, code, nonce, scopes: SCOPES })
			let body = {}
			try { body = JSON.parse(r.body) } catch { /* not JSON */ }
			if (r.status !== 200 || !body.id) {
				this._set('denied', body.error || (r.status ? `pairing refused (${r.status})` : `station not reachable: ${r.error}`))
				return this.state
			}
			this._set('pairing', `approve "${this.name}" with code ${code} on the station`)
			const end = Date.now() + limitMs
			while (Date.now() < end && this._pairingWanted !== false) {
				await sleep(pollMs)
				const p = await this.request('GET', '/pair/poll', { id: body.id, nonce })
				let s = {}
				try { s = JSON.parse(p.body) } catch { /* keep waiting */ }
				if (s.state === 'pending' || !p.status) continue
				if (s.state === 'approved' && s.token) {
					this.token = s.token
					this.emit('token', s.token)
					this._set('offline', 'paired')
					this._failures = 0
					this._schedule(0)
					return 'paired'
				}
				this._set('denied', s.state === 'denied' ? 'the station denied the request' : `pairing ${s.state || 'failed'}`)
				return this.state
			}
			this._set('denied', 'nobody approved the request in time')
			return this.state
		})().finally(() => { this._pairing = null })
		return this._pairing
	}

	start() {
		this._running = true
		this._pairingWanted = true
		if (!this.token) this._set('idle', 'not paired: press Pair and approve on the station')
		else this._schedule(0)
	}

	stop() {
		this._running = false
		this._pairingWanted = false
		clearTimeout(this._timer)
		this._timer = null
	}

	_schedule(ms) {
		clearTimeout(this._timer)
		if (!this._running || !this.token) return
		this._timer = setTimeout(() => this.poll().finally(() => {
			// Back off while the station is away, up to 10 s between tries.
			const wait = this._failures ? Math.min(10000, this.pollMs * 2 ** Math.min(this._failures, 4)) : this.pollMs
			this._schedule(wait)
		}), ms)
	}

	// One round: the feed (skipped by the station with 304 while nothing changed), then the
	// transmitters' mute state, which the feed does not carry.
	async poll() {
		const r = await this.request('GET', '/api/v1/state', {}, this._etag ? { 'If-None-Match': this._etag } : {})
		if (r.status === 403) {
			this.token = ''
			this._etag = ''
			this.emit('token', '')
			this._set('revoked', 'the station revoked this surface: pair again')
			return
		}
		if (r.status !== 200 && r.status !== 304) {
			this._failures++
			this._set('offline', r.status ? `station answered ${r.status}` : `station not reachable: ${r.error}`)
			return
		}
		this._failures = 0
		if (r.status === 200) {
			let doc
			try { doc = JSON.parse(r.body) } catch { this._set('offline', 'the station sent a broken feed'); return }
			if (doc.api !== 1 || !Array.isArray(doc.cards)) { this._set('offline', 'not a feed this module reads'); return }
			this._etag = r.headers.etag || ''
			this.cards = new Map(doc.cards.filter((c) => c && typeof c.address === 'string').map((c) => [c.address, c]))
			this.scene = doc.scene || {}
			this.linecheck = doc.linecheck || { active: false, pending: [] }
			this.host_label = doc.host || ''
		}
		await this._pollRecords()
		this._set('online', this.host_label ? `connected to ${this.host_label}` : 'connected')
		this.emit('update')
	}

	async _pollRecords() {
		const q = this._rev ? { rev: String(this._rev) } : {}
		const r = await this.request('GET', '/status', q)
		if (r.status !== 200) return
		let s
		try { s = JSON.parse(r.body) } catch { return }
		if (typeof s.static_rev === 'number') this._rev = s.static_rev
		const devices = s.devices && typeof s.devices === 'object' ? s.devices : s
		const out = new Map()
		for (const [ip, dev] of Object.entries(devices || {})) {
			if (!dev || typeof dev !== 'object' || !dev.channels || typeof dev.channels !== 'object') continue
			for (const [ch, rec] of Object.entries(dev.channels)) out.set(`${ip}:${ch}`, rec)
		}
		this.records = out
	}

	async _command(path, params) {
		const r = await this.request('POST', path, params)
		let body = {}
		try { body = JSON.parse(r.body) } catch { /* empty or not JSON */ }
		return { ok: r.status === 200 && body.ok !== 0, status: r.status, body }
	}

	identify(key) { return this._command('/identify', { key }) }
	recall(n) { return this._command('/remote/recall', { n: String(n) }) }
	linecheckStart() { return this._command('/linecheck/start', {}) }
	linecheckStop() { return this._command('/linecheck/stop', {}) }
}

function sleep(ms) {
	return new Promise((r) => setTimeout(r, ms))
}

module.exports = { Station, SCOPES }
