// Child processes of the end-to-end tests. Each runs in a process group of its own, so that ending
// it also ends whatever it started, and a worker that exits takes every one of them along.
import { spawn, type ChildProcess } from 'node:child_process'
import { openSync, closeSync } from 'node:fs'

const running = new Set<ChildProcess>()

function signalGroup(child: ChildProcess, signal: NodeJS.Signals) {
  try {
    process.kill(-child.pid!, signal)
  } catch {
    // the group is gone already
  }
}

process.on('exit', () => running.forEach((child) => signalGroup(child, 'SIGKILL')))

export interface StartOptions {
  env: NodeJS.ProcessEnv
  /** Standard error goes to this file. */
  logFile: string
  /** Written to standard input, which is closed after it. */
  input?: string
}

export class Started {
  /** Resolves with how the program ended: "exit status 0", "signal SIGKILL", "not started: ...". */
  private readonly ended: Promise<string>
  private readonly firstLineSeen: Promise<string>

  constructor(
    readonly name: string,
    private readonly child: ChildProcess,
    private readonly logFile: string,
  ) {
    this.ended = new Promise((resolve) => {
      child.once('exit', (code, signal) =>
        resolve(signal ? `signal ${signal}` : `exit status ${code}`),
      )
      child.once('error', (error) => resolve(`not started: ${error.message}`))
    })
    this.firstLineSeen = new Promise((resolve, reject) => {
      let text = ''
      const onData = (chunk: Buffer) => {
        text += chunk.toString()
        const end = text.indexOf('\n')
        if (end < 0) return
        child.stdout!.off('data', onData)
        child.stdout!.resume() // keep draining: a full pipe would stall the program
        resolve(text.slice(0, end))
      }
      child.stdout!.on('data', onData)
      void this.ended.then((how) =>
        reject(new Error(`${name} ended before it was ready (${how}); see ${logFile}`)),
      )
    })
    this.firstLineSeen.catch(() => {}) // not every caller waits for a line
  }

  get pid(): number {
    return this.child.pid ?? 0
  }

  /** The first line of standard output: the ready line of the programs started here. */
  firstLine(timeoutMs: number): Promise<string> {
    return withTimeout(this.firstLineSeen, timeoutMs, `${this.name} printed no ready line`)
  }

  /** SIGTERM to the whole group, then SIGKILL if it has not ended within the grace time. */
  async stop(graceMs = 10_000): Promise<string> {
    signalGroup(this.child, 'SIGTERM')
    try {
      return await withTimeout(this.ended, graceMs, `${this.name} ignored SIGTERM`)
    } catch {
      signalGroup(this.child, 'SIGKILL')
      return this.ended
    } finally {
      running.delete(this.child)
    }
  }
}

export function start(name: string, command: string, args: string[], options: StartOptions) {
  const log = openSync(options.logFile, 'a')
  const child = spawn(command, args, {
    env: options.env,
    detached: true, // a process group of its own
    stdio: ['pipe', 'pipe', log],
  })
  closeSync(log)
  running.add(child)
  child.stdin!.on('error', () => {}) // a program that never reads its input is no failure here
  child.stdin!.end(options.input ?? '')
  return new Started(name, child, options.logFile)
}

export async function withTimeout<T>(promise: Promise<T>, ms: number, message: string) {
  let timer: NodeJS.Timeout | undefined
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms)
  })
  try {
    return await Promise.race([promise, timeout])
  } finally {
    clearTimeout(timer)
  }
}
