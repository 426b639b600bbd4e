// What the dialogs share about a card: its channel by key, its shown name, a fresh poll after a change.
import { S, pollNow } from "./state.js";
import { channelList } from "./cards.js";

export function channel(key) { return channelList(S.last ? S.last.devices : {}).find((c) => c.key === key); }
export function labelOf(c) { return (S.st.labels && S.st.labels[c.key]) || c.ch.name || c.key; }
export async function refresh() { await pollNow(); }
