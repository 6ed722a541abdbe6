// Everything one test runs against: the simulated world, a private session bus with an unlocked
// keyring (the password goes to the Secret Service), and the dev host serving the page with the
// real backend, pointed at the world. Each stack has a home of its own, so no two tests share state.
import { execFile } from 'node:child_process'
import {
  chownSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { start, withTimeout, type Started } from './processes'

const repoDir = fileURLToPath(new URL('../../../', import.meta.url))
const devhostBinary =
  process.env.VARNIX_DEVHOST ?? path.join(repoDir, 'build/bundle/bin/varnix-devhost')
// The daemon and the core come from the same bundle as the dev host.
export const daemonBinary = path.join(path.dirname(devhostBinary), '../lib/nuvrel-network/orvald')
export const defaultScenario = path.join(repoDir, 'tools/world/scenarios/default.json')

const READY_TIMEOUT_MS = 30_000

/** The world's ready line (the fields used here). */
interface WorldReady {
  control_url: string
  sink_events_url: string
  settings_file: string
  state_dir: string
  origin_port: number
}

/** What one proxy node of the world carried. */
export interface NodeCounters {
  connections: number
  bytes_up: number
  bytes_down: number
}

/** One event the crash-report sink received. */
export interface SinkEvent {
  headers: Record<string, unknown>
  items: { headers: { type: string }; payload?: Record<string, unknown>; filename?: string }[]
}

/** A provider request that the world answered. */
export interface WorldRequest {
  host: string
  path: string
  status: number
}

export class World {
  constructor(private readonly ready: WorldReady) {}

  /** A call of the world's control API, e.g. ("host", {name, mode, delay_ms}). */
  async control(call: string, body: unknown): Promise<unknown> {
    const response = await fetch(`${this.ready.control_url}/${call}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    })
    if (!response.ok) throw new Error(`world ${call}: ${response.status} ${await response.text()}`)
    return response.json()
  }

  /** Every DNS-over-HTTPS upstream of the world in `mode` ("dead": none answers, a dead network). */
  async setUpstreams(mode: string): Promise<void> {
    const response = await fetch(`${this.ready.control_url}/state`)
    const state = (await response.json()) as { upstreams: Record<string, unknown> }
    for (const name of Object.keys(state.upstreams)) {
      await this.control('upstream', { name, mode, delay_ms: 0 })
    }
  }

  /** What each proxy node carried so far, by proxy name. */
  async nodes(): Promise<Record<string, NodeCounters>> {
    return (await fetch(`${this.ready.control_url}/nodes`)).json()
  }

  /** Everything the crash-report sink received, oldest first. */
  async sinkEvents(): Promise<SinkEvent[]> {
    return ((await (await fetch(this.ready.sink_events_url)).json()) as { events: SinkEvent[] })
      .events
  }

  /** The origin web server's address, reached through the proxy nodes. */
  originUrl(path = '/'): string {
    return `http://origin.world.test:${this.ready.origin_port}${path}`
  }

  /** The requests of the HTTPS listener so far, oldest first (the log holds no queries). */
  requests(): WorldRequest[] {
    const log = readFileSync(path.join(this.ready.state_dir, 'world.log'), 'utf8')
    return log.split('\n').flatMap((line) => {
      const match = /^https \S+ ([^\s:]+)(?::\d+)? (\S+) (\d{3})$/.exec(line)
      return match ? [{ host: match[1], path: match[2], status: Number(match[3]) }] : []
    })
  }
}

export interface Stack {
  /** The dev host's page, e.g. "http://127.0.0.1:40123/". */
  url: string
  world: World
  /** The environment of the desktop session the dev host runs in (its bus, home, settings). */
  env: NodeJS.ProcessEnv
  /** Whether a service daemon runs the core for the dev host. */
  daemon: boolean
  /** The process the stack's dev host (and daemon) started from: their ancestor. */
  devhostPid: number
  /** Resolves when that process ends, with how: "exit status 0", "signal SIGKILL", … */
  devhostEnded: Promise<string>
  /** The arguments of each administrator run the app asked for, one list per call. */
  pkexecCalls(): string[][]
  /** How the administrator answers the next requests (`installable` stacks; "grant" at first). */
  answerPkexec(answer: PkexecAnswer): void
  stop(): Promise<void>
}

/** The administrator grants a request, closes the dialog, or is refused. */
export type PkexecAnswer = 'grant' | 'dismiss' | 'deny'

export interface StackOptions {
  /** Runs the service daemon, and through it the core (default true). */
  daemon?: boolean
  /**
   * Without a daemon, the app can install one: a stand-in pkexec first on PATH runs what it is
   * asked as the test's user, and whatever the installer writes stays in the stack's namespace.
   */
  installable?: boolean
}

const SOCKET_DIR = '/run/nuvrel-network'

/** A shell script run in a mount namespace of its own; `args` are its $0, $1, … */
function inPrivateMountNamespace(script: string, ...args: string[]): [string, string[]] {
  return ['unshare', ['-m', '--propagation', 'private', '/bin/sh', '-c', script, ...args]]
}

/**
 * The dev host with the service daemon beside it, in a mount namespace of their own whose socket
 * folder is a private tmpfs: the daemon's fixed socket path is then the stack's alone. The daemon
 * runs as the superuser, as installed; the dev host's first line is the stack's ready line.
 */
function devhostWithDaemon(daemonLog: string): [string, string[]] {
  const script = [
    `mkdir -p ${SOCKET_DIR} && mount -t tmpfs -o mode=0755 tmpfs ${SOCKET_DIR} || exit 90`,
    `"$0" run >/dev/null 2>>"$1" &`,
    `for i in $(seq 200); do [ -S ${SOCKET_DIR}/NuvrelNetworkService.sock ] && break; sleep 0.05; done`,
    `exec "$2" --listen 127.0.0.1:0`,
  ].join('\n')
  return inPrivateMountNamespace(script, daemonBinary, daemonLog, devhostBinary)
}

/**
 * The dev host alone in a mount namespace of its own where installing the daemon writes nothing
 * outside the stack: /usr and /etc are overlays on a private tmpfs, the daemon's socket folder is
 * a private tmpfs, and no service manager shows (the installer then starts the daemon directly).
 * A stand-in pkexec in `binDir`, first on PATH, does what it is asked; the namespace's scratch
 * tmpfs is mounted in a folder made under `scratchDir`.
 */
function installableDevhost(
  scratchDir: string,
  binDir: string,
  calls: string,
  answerFile: string,
): [string, string[]] {
  writeFileSync(
    path.join(binDir, 'pkexec'),
    [
      '#!/bin/sh',
      '# Stands in for pkexec: notes its arguments, one per line and a blank line after, then runs',
      '# them as the caller (the test user), as an administrator who granted the request would.',
      `printf '%s\\n' "$@" "" >> '${calls}'`,
      // What the administrator answers, as pkexec reports a closed dialog or a refusal.
      `case "$(cat '${answerFile}' 2>/dev/null)" in`,
      `  dismiss) echo 'Error executing command as another user: Request dismissed' >&2; exit 126 ;;`,
      `  deny) echo 'Error executing command as another user: Not authorized' >&2; exit 127 ;;`,
      'esac',
      'exec "$@"',
      '',
    ].join('\n'),
    { mode: 0o755 },
  )
  const script = [
    'set -e',
    'scratch=$(mktemp -d "$1/namespace.XXXXXX")',
    'mount -t tmpfs -o mode=0755 tmpfs "$scratch"',
    'overlay() {',
    '  mkdir "$scratch/$2" "$scratch/$2.work"',
    '  mount -t overlay overlay -o "lowerdir=$1,upperdir=$scratch/$2,workdir=$scratch/$2.work" "$1"',
    '}',
    'overlay /usr usr',
    // /etc itself may hold files mounted from outside (a container's resolver and hosts files).
    'if [ -d /etc/systemd ]; then overlay /etc/systemd etc-systemd; else overlay /etc etc; fi',
    `mkdir -p ${SOCKET_DIR} && mount -t tmpfs -o mode=0755 tmpfs ${SOCKET_DIR}`,
    'if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi',
    'exec "$0" --listen 127.0.0.1:0',
  ].join('\n')
  return inPrivateMountNamespace(script, devhostBinary, scratchDir)
}

/** The stand-in pkexec's notes: one list of arguments per call. */
function readCalls(file: string): string[][] {
  if (!existsSync(file)) return []
  return readFileSync(file, 'utf8')
    .split('\n\n')
    .filter((call) => call.length > 0)
    .map((call) => call.split('\n').filter((word) => word.length > 0))
}

const run = promisify(execFile)

async function waitForSecretService(env: NodeJS.ProcessEnv, as = asTestUser) {
  const ask = [
    '--session',
    '--print-reply',
    '--dest=org.freedesktop.DBus',
    '/org/freedesktop/DBus',
    'org.freedesktop.DBus.NameHasOwner',
    'string:org.freedesktop.secrets',
  ]
  const poll = async () => {
    while (!(await run(...as('dbus-send', ask), { env })).stdout.includes('boolean true')) {
      await new Promise((resolve) => setTimeout(resolve, 50))
    }
  }
  await withTimeout(poll(), READY_TIMEOUT_MS, 'the keyring never joined the session bus')
}

type Launch = (
  name: string,
  command: string,
  args: string[],
  env: NodeJS.ProcessEnv,
  input?: string,
) => Started

/** Programs started for one test, stopped in the reverse order; logs go to `logDir`. */
function launcher(logDir: string) {
  const started: Started[] = []
  const launch: Launch = (name, command, args, env, input) => {
    const logFile = path.join(logDir, `${name}.log`)
    const program = start(name, command, args, { env, logFile, input })
    started.push(program)
    return program
  }
  const stopAll = async () => {
    for (const program of [...started].reverse()) await program.stop()
  }
  return { launch, stopAll }
}

/** A command line: the program and its arguments. */
type Command = [string, string[]]

/** Runs commands as they are, as the test's own user. */
const asTestUser = (command: string, args: string[]): Command => [command, args]

/**
 * A desktop session of its own under `home`: a private session bus with an unlocked keyring (the
 * password goes to the Secret Service). `as` says whose programs they are. Returns the environment
 * for the programs of the session.
 */
async function startSession(launch: Launch, home: string, runtimeDir: string, as = asTestUser) {
  const env: NodeJS.ProcessEnv = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    HOME: home,
    XDG_RUNTIME_DIR: runtimeDir,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
  }
  const bus = launch(
    'dbus',
    ...as('dbus-daemon', ['--session', '--nofork', '--print-address=1']),
    env,
  )
  env.DBUS_SESSION_BUS_ADDRESS = await bus.firstLine(READY_TIMEOUT_MS)
  // The keyring's password on standard input unlocks the login keyring.
  const keyring = ['--foreground', '--unlock', '--components=secrets']
  launch('keyring', ...as('gnome-keyring-daemon', keyring), env, 'test')
  await waitForSecretService(env, as)
  return env
}

/** Starts the stack; `logDir` receives each program's standard error and the world's state. */
export async function startStack(
  logDir: string,
  { daemon = true, installable = false }: StackOptions = {},
  scenario = defaultScenario,
): Promise<Stack> {
  // The home stays with the logs (the app's own log is in it); the runtime directory holds sockets,
  // whose paths must stay short.
  const home = path.join(logDir, 'home')
  mkdirSync(home, { recursive: true })
  const runtimeDir = mkdtempSync(path.join(tmpdir(), 'varnix-e2e-'))
  const { launch, stopAll } = launcher(logDir)
  const stop = async () => {
    // The dev host first (it uses the others), the world last.
    await stopAll()
    rmSync(runtimeDir, { recursive: true, force: true })
  }
  try {
    const worldDir = path.join(logDir, 'world')
    const world = launch(
      'world',
      'python3',
      [path.join(repoDir, 'tools/world/world.py'), '--scenario', scenario, '--state-dir', worldDir],
      process.env,
    )
    const ready = JSON.parse(await world.firstLine(READY_TIMEOUT_MS)) as WorldReady
    const env = await startSession(launch, home, runtimeDir)
    env.VARNIX_SETTINGS_FILE = ready.settings_file
    const calls = path.join(logDir, 'pkexec-calls.txt')
    const answerFile = path.join(runtimeDir, 'pkexec-answer')
    let [command, args]: [string, string[]] = [devhostBinary, ['--listen', '127.0.0.1:0']]
    if (daemon) {
      // The daemon's core measures node delays against the world's HTTPS hosts, signed by its CA.
      env.REFCORE_CA_FILE = path.join(ready.state_dir, 'ca.pem')
      ;[command, args] = devhostWithDaemon(path.join(logDir, 'daemon.log'))
    } else if (installable) {
      const binDir = path.join(runtimeDir, 'bin')
      mkdirSync(binDir)
      env.PATH = `${binDir}:${env.PATH}`
      ;[command, args] = installableDevhost(runtimeDir, binDir, calls, answerFile)
    }
    const devhost = launch('devhost', command, args, env)
    const url = await devhost.firstLine(READY_TIMEOUT_MS)
    const pkexecCalls = () => readCalls(calls)
    const answerPkexec = (answer: PkexecAnswer) => writeFileSync(answerFile, answer)
    return {
      url,
      world: new World(ready),
      env,
      daemon,
      devhostPid: devhost.pid,
      devhostEnded: devhost.ended,
      pkexecCalls,
      answerPkexec,
      stop,
    }
  } catch (error) {
    await stop()
    throw error
  }
}

/** `scripts/run` as a newcomer runs it, serving the page through the dev host. */
export interface RunScript {
  /** The dev host's page. */
  url: string
  /** The run script itself; it ends once the app has quit and it has stopped what it started. */
  script: Started
  /** What the script told the user (its standard error so far). */
  told(): string
  /** The session's environment (its bus carries the desktop's proxy settings). */
  env: NodeJS.ProcessEnv
  /** A command as the session's user runs it (its bus takes no other user). */
  as(command: string, args: string[]): Command
  stop(): Promise<void>
}

/**
 * A desktop user other than root, as a desktop machine has one: it exists only in the run's private
 * namespace, may use sudo, and polkit grants it the daemon's control action.
 */
export interface DesktopUser {
  name: string
  uid: number
}

/**
 * Starts `scripts/run --devhost` in a session of its own, as the test's user or as `user`;
 * `logDir` receives the logs.
 */
export async function startRunScript(logDir: string, user?: DesktopUser): Promise<RunScript> {
  const home = path.join(logDir, 'home')
  mkdirSync(home, { recursive: true })
  const runtimeDir = mkdtempSync(path.join(tmpdir(), 'varnix-run-'))
  const { launch, stopAll } = launcher(logDir)
  const stop = async () => {
    await stopAll()
    rmSync(runtimeDir, { recursive: true, force: true })
  }
  try {
    // The user exists only in a mount namespace of its own, which holds the session and the run.
    let enter = asTestUser
    let ids: string[] = []
    if (user) {
      for (const dir of [home, runtimeDir]) chownSync(dir, user.uid, user.uid)
      // The checkout's build is the user's, as in a checkout they cloned and built.
      const privateUser = path.join(repoDir, 'tests/support/private_desktop_user.sh')
      const owns = ['--owns', path.join(repoDir, 'build')]
      const hold = ['sh', '-c', 'echo ready && exec sleep infinity']
      const desktop = launch(
        'desktop',
        privateUser,
        [...owns, user.name, String(user.uid), home, ...hold],
        process.env,
      )
      await desktop.firstLine(READY_TIMEOUT_MS)
      enter = (command, args) => ['nsenter', ['-m', '-t', String(desktop.pid), command, ...args]]
      ids = ['setpriv', `--reuid=${user.uid}`, `--regid=${user.uid}`, '--clear-groups']
    }
    // A command of the user: `ids` first, in the user's namespace.
    const as = (command: string, args: string[]): Command => {
      const [program, ...rest] = [...ids, command, ...args]
      return enter(program, rest)
    }
    const env = await startSession(launch, home, runtimeDir, as)
    // A daemon socket folder of its own: the daemon is the script's, whatever runs on the machine.
    const privateRun = path.join(repoDir, 'tests/support/private_run.sh')
    const runScript = [...ids, path.join(repoDir, 'scripts/run'), '--devhost']
    const script = launch('run', ...enter(privateRun, runScript), env)
    // Set-up and the build come first; with everything in place they only check.
    const url = await script.firstLine(10 * READY_TIMEOUT_MS)
    const told = () => readFileSync(path.join(logDir, 'run.log'), 'utf8')
    return { url, script, told, env, as, stop }
  } catch (error) {
    await stop()
    throw error
  }
}
