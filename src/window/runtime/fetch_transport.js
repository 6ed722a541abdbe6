// Messages to the app as POST /__varnix/message, one after the other so that the app sees them in
// the order sent; events from the app by long polls of /__varnix/events. Messages wait for the
// first poll's answer, so no event sent in reply to them can be missed.
(() => {
  let markReady
  let sent = new Promise((resolve) => (markReady = resolve))
  const poll = async (after) => {
    let next = after
    try {
      const answer = await fetch(`/__varnix/events?after=${after}`)
      if (!answer.ok) throw new Error(`events: ${answer.status}`)
      const { next: last, events } = await answer.json()
      markReady()
      for (const { event, data } of events) globalThis.varnixRuntime.__dispatch(event, data)
      next = last
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 1000))
    }
    poll(next)
  }
  poll(-1)
  return (message) => {
    const body = JSON.stringify(message)
    sent = sent.then(() => fetch('/__varnix/message', { method: 'POST', body }).catch(() => {}))
  }
})()
