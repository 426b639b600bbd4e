'use strict'
// The Companion connection: config, the station link, and the definitions kept current.
const { InstanceBase, InstanceStatus, runEntrypoint } = require('@companion-module/base')
const { Station } = require('./station.js')
const D = require('./definitions.js')

const STATUS = {
	online: InstanceStatus.Ok,
	offline: InstanceStatus.ConnectionFailure,
	revoked: InstanceStatus.AuthenticationFailure,
	denied: InstanceStatus.AuthenticationFailure,
	pairing: InstanceStatus.Connecting,
	idle: InstanceStatus.BadConfig,
}

class TessarineInstance extends InstanceBase {
	async init(config) {
		this.config = config
		this._connect()
	}

	async destroy() {
		if (this.station) this.station.stop()
	}

	async configUpdated(config) {
		const pairNow = config.pair_code && config.pair_code !== (this.config && this.config.pair_code)
		this.config = config
		this._connect()
		if (pairNow) this.station.pair(String(config.pair_code))
	}

	getConfigFields() {
		return [
			{ type: 'textinput', id: 'host', label: 'Station address', width: 8, default: '', regex: '/^[A-Za-z0-9.:-]+$/' },
			{ type: 'number', id: 'port', label: 'Port', width: 4, default: 1176, min: 1, max: 65535 },
			{ type: 'textinput', id: 'pair_code', label: 'Pairing code (4 digits shown on the station when it asks; change it to pair again)', width: 6, default: '', regex: '/^(\\d{4})?$/' },
			{ type: 'static-text', id: 'info', label: 'Pairing', width: 12, value: 'Enter a 4-digit code and save: the station shows this surface with that code; approve it there.' },
		]
	}

	_connect() {
		if (this.station) this.station.stop()
		const c = this.config || {}
		if (!c.host) {
			this.updateStatus(InstanceStatus.BadConfig, 'no station address')
			return
		}
		this.station = new Station({ host: c.host, port: c.port, token: c.token || '', name: 'Companion' })
		let known = ''
		this.station.on('token', (token) => {
			this.config.token = token
			this.saveConfig(this.config)
		})
		this.station.on('state', (state, message) => {
			this.updateStatus(STATUS[state] || InstanceStatus.UnknownWarning, message)
			this.setVariableValues({ link: state })
			this.checkFeedbacks()
		})
		this.station.on('update', () => {
			// The channel list feeds the dropdowns and presets: redefine only when it changed.
			const keys = [...this.station.cards.keys()].join(',')
			if (keys !== known) {
				known = keys
				this._define()
			}
			this.setVariableValues(D.variableValues(this.station))
			this.checkFeedbacks()
		})
		this._define()
		this.station.start()
	}

	_define() {
		this.setFeedbackDefinitions(D.feedbacks(this.station))
		this.setActionDefinitions(D.actions(this.station, (level, text) => this.log(level, text)))
		this.setVariableDefinitions(D.variableDefinitions(this.station))
		this.setPresetDefinitions(D.presets(this.station))
	}
}

runEntrypoint(TessarineInstance, [])
