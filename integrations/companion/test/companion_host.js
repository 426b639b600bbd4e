'use strict'
// A stand-in for the Companion host process: it starts the module over the same IPC calls the
// real host makes (register, init, config updates, feedback instances, actions) and keeps
// what the module reports back (status, feedback values, variables, saved config).
const { fork } = require('node:child_process')
const path = require('node:path')

class CompanionHost {
	constructor() {
		this.status = null
		this.values = new Map() // feedback instance id -> last value
		this.variables = {}
		this.saved = null
		this.definitions = {}
		this.log = []
		this._next = 1
		this._pending = new Map()
		this._waiters = []
	}

	// dir: the module's folder as Companion loads it (companion/manifest.json names the entry).
	start(dir = path.join(__dirname, '..')) {
		const manifest = path.join(dir, 'companion/manifest.json')
		const entry = path.resolve(path.dirname(manifest), JSON.parse(require('node:fs').readFileSync(manifest, 'utf8')).runtime.entrypoint)
		this.proc = fork(entry, [], {
			env: { ...process.env, MODULE_MANIFEST: manifest, CONNECTION_ID: 'tess1', VERIFICATION_TOKEN: 'test' },
			stdio: ['ignore', 'pipe', 'pipe', 'ipc'],
		})
		this.proc.stdout.on('data', (d) => this.log.push(String(d)))
		this.proc.stderr.on('data', (d) => this.log.push(String(d)))
		this.proc.on('message', (m) => this._received(m))
		// The host answers the module's registration before it sends anything else.
		return this.until((h) => h.registered, 'the module to register')
	}

	_received(m) {
		if (m.direction === 'response') {
			const p = this._pending.get(m.callbackId)
			this._pending.delete(m.callbackId)
			if (p) (m.success ? p.resolve : p.reject)(m.payload ? JSON.parse(m.payload) : undefined)
			return
		}
		const msg = m.payload ? JSON.parse(m.payload) : undefined
		switch (m.name) {
			case 'set-status': this.status = { status: msg.status, message: msg.message }; break
			case 'updateFeedbackValues': for (const v of msg.values) this.values.set(v.id, v.value); break
			case 'setVariableValues': for (const v of msg.newValues) this.variables[v.id] = v.value; break
			case 'saveConfig': this.saved = msg.config; break
			case 'setFeedbackDefinitions': this.definitions.feedbacks = msg.feedbacks; break
			case 'setActionDefinitions': this.definitions.actions = msg.actions; break
			case 'setPresetDefinitions': this.definitions.presets = msg.presets; break
			case 'register': this.registered = true; break
			case 'log-message': this.log.push(`${msg.level}: ${msg.message}`); break
		}
		if (m.callbackId) {
			const answer = m.name === 'parseVariablesInString' ? { text: msg.text, variableIds: [] } : {}
			this.proc.send({ direction: 'response', callbackId: m.callbackId, success: true, payload: JSON.stringify(answer) })
		}
		for (const w of [...this._waiters]) w()
	}

	call(name, payload) {
		const id = this._next++
		return new Promise((resolve, reject) => {
			this._pending.set(id, { resolve, reject })
			this.proc.send({ direction: 'call', name, payload: JSON.stringify(payload), callbackId: id })
		})
	}

	// Waits until check() holds on what the module reported, or fails with what was seen.
	until(check, what, ms = 15000) {
		return new Promise((resolve, reject) => {
			const done = () => {
				let ok = false
				try { ok = check(this) } catch { /* not yet */ }
				if (!ok) return
				clearTimeout(timer)
				this._waiters = this._waiters.filter((w) => w !== done)
				resolve()
			}
			const timer = setTimeout(() => {
				this._waiters = this._waiters.filter((w) => w !== done)
				reject(new Error(`timed out waiting for ${what}; status ${JSON.stringify(this.status)}, values ${JSON.stringify([...this.values])}\n${this.log.join('')}`))
			}, ms)
			this._waiters.push(done)
			done()
		})
	}

	init(config, feedbacks = {}) {
		return this.call('init', { label: 'tessarine', isFirstInit: false, config, lastUpgradeIndex: -1, feedbacks, actions: {} })
	}

	stop() {
		if (this.proc && this.proc.exitCode === null) this.proc.kill('SIGKILL')
	}
}

function feedback(id, feedbackId, options) {
	return { id, controlId: `bank:${id}`, feedbackId, options, upgradeIndex: null, disabled: false, isInverted: false }
}

module.exports = { CompanionHost, feedback }
