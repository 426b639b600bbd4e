'use strict'
// The real station in demo mode on a free loopback port, and a relay that makes the module a
// LAN caller (127.0.0.2) as a control surface on the show network would be. The relay also
// keeps every request line that passed, to see what reached the station.
const { spawn } = require('node:child_process')
const fs = require('node:fs')
const net = require('node:net')
const os = require('node:os')
const path = require('node:path')

const BINARY = process.env.TESS_BINARY || path.join(__dirname, '../../../build/release/tessarine')

function freePort(host = '127.0.0.1') {
	return new Promise((resolve, reject) => {
		const s = net.createServer()
		s.on('error', reject)
		s.listen(0, host, () => { const { port } = s.address(); s.close(() => resolve(port)) })
	})
}

// The free port can be taken by another test between the probe and the station's bind: a
// start that fails that way is tried again on a new port (not when the port was asked for).
async function startStation(opts = {}) {
	for (let attempt = 1; ; attempt++) {
		try {
			return await startOnce(opts)
		} catch (e) {
			if (opts.port || attempt >= 3 || !/Address already in use/.test(e.message)) throw e
		}
	}
}

async function startOnce({ port, dataDir } = {}) {
	dataDir = dataDir || fs.mkdtempSync(path.join(os.tmpdir(), 'tess-companion-'))
	port = port || (await freePort())
	const proc = spawn(BINARY, ['--demo'], { env: { ...process.env, TESSARINE_DATA_DIR: dataDir, PALISADE_PORT: String(port) }, stdio: ['ignore', 'pipe', 'pipe'] })
	let log = ''
	proc.stdout.on('data', (d) => { log += d })
	proc.stderr.on('data', (d) => { log += d })
	const base = `http://127.0.0.1:${port}`
	for (let i = 0; ; i++) {
		if (proc.exitCode !== null || i > 100) throw new Error(`tessarine did not start:\n${log}`)
		try { if ((await fetch(`${base}/hello`)).status < 500) break } catch { /* not yet */ }
		await new Promise((r) => setTimeout(r, 100))
	}
	return {
		port, base, dataDir, proc,
		// The host's own calls: loopback, as the dashboard on the station makes them.
		async host(method, p) {
			const r = await fetch(`${base}${p}`, { method })
			const text = await r.text()
			try { return JSON.parse(text) } catch { return text }
		},
		async stop() {
			if (proc.exitCode !== null) return
			const gone = new Promise((r) => proc.once('exit', r))
			proc.kill('SIGTERM')
			const t = setTimeout(() => proc.kill('SIGKILL'), 5000)
			await gone
			clearTimeout(t)
		},
	}
}

async function lanRelay(targetPort) {
	const lines = []
	const socks = new Set()
	const server = net.createServer((client) => {
		const up = net.connect({ host: '127.0.0.1', port: targetPort, localAddress: '127.0.0.2' })
		socks.add(client).add(up)
		client.on('data', (d) => {
			for (const l of String(d).split('\r\n')) if (/^(GET|POST) /.test(l)) lines.push(l)
		})
		client.pipe(up).pipe(client)
		const end = () => { client.destroy(); up.destroy(); socks.delete(client); socks.delete(up) }
		client.on('error', end).on('close', end)
		up.on('error', end).on('close', end)
	})
	await new Promise((r) => server.listen(0, '127.0.0.2', r))
	return { port: server.address().port, lines, close: () => { for (const s of socks) s.destroy(); server.close() } }
}

module.exports = { startStation, lanRelay, BINARY }
