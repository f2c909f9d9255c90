package quor.nolk.audio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.Arrays;
import org.junit.jupiter.api.Test;

/** Matching at several speeds through the library's engine: the tries, records and verdict. */
class SpeedMatchesTest {
    static int[] samples(byte[] pcm) {
        int[] s = new int[pcm.length / 4];
        ByteBuffer.wrap(pcm).order(ByteOrder.LITTLE_ENDIAN).asIntBuffer().get(s);
        return s;
    }

    /** Mono samples played {@code played} times as fast (linear interpolation). */
    static int[] playedAt(int[] x, double played) {
        int n = (int) ((x.length - 1) / played) + 1;
        int[] out = new int[n];
        for (int j = 0; j < n; ++j) {
            double pos = j * played;
            int i = (int) pos;
            double t = pos - i;
            out[j] = (int) Math.round(x[i] + (x[Math.min(i + 1, x.length - 1)] - (double) x[i]) * t);
        }
        return out;
    }

    @Test
    void aQueryPlayedFastOrSlowIsFoundAtItsSpeed() {
        try (Index index = new Index()) {
            int[][] refs = new int[4][];
            for (int k = 0; k < refs.length; ++k) {
                refs[k] = samples(NolkAudio.voicesPcm(200 + k, 44100 * 20));
                index.add(refs[k], 1);
            }
            // 8 s of reference 2 from 5 s in, played 3 % fast and 3 % slow.
            int[] excerpt = Arrays.copyOfRange(refs[2], 44100 * 5, 44100 * 13);
            for (double played : new double[] {1.03, 0.97}) {
                int[] query = playedAt(excerpt, played);
                assertFalse(index.match(query, 1).identified(), "plain, " + played);
                SpeedMatches m = index.matchAtSpeeds(query, 1, 3);
                assertEquals(3, m.tries());
                assertTrue(m.identified(), "tolerance 3, " + played);
                assertEquals(2, m.matches().get(0).id());
                assertEquals(played, m.speed(), 0.0101);
                assertEquals(-5 * 44100 / 2048.0, m.matches().get(0).offset(), 2.0);
                assertEquals(4, m.matches().size());  // every reference once
            }
            // At its own speed: the plain match's record.
            Matches plain = index.match(excerpt, 1);
            SpeedMatches own = index.matchAtSpeeds(excerpt, 1, 3);
            assertEquals(1.0, own.speed());
            assertEquals(plain.matches().get(0).votes(), own.matches().get(0).votes());
            assertEquals(plain.matches().get(0).offset(), own.matches().get(0).offset());
            assertEquals(plain.confidence(), own.confidence());
            assertFalse(index.matchAtSpeeds(samples(NolkAudio.voicesPcm(999, 44100 * 8)), 1, 10).identified());
        }
    }

    /** A hand-made identify stream of version 2: every record field, the runner-up last. */
    @Test
    void identifyStreamRecordsAndVersion() {
        ByteBuffer b = ByteBuffer.allocate(56 + 2 * 52);
        b.putInt(2).putInt(56).putInt(52).putInt(215).putInt(600).putInt(3).putDouble(4.5).putDouble(3.0).putDouble(9.5)
                .putInt(1).putInt(2);
        b.putInt(7).putInt(180).putLong(-1234).putInt(900).putInt(220).putInt(610).putInt(1).putDouble(9.5).putDouble(0.98)
                .putInt(41);
        b.putInt(2).putInt(30).putLong(55).putInt(700).putInt(215).putInt(600).putInt(0).putDouble(0.5).putDouble(1.0)
                .putInt(29);
        SpeedMatches m = SpeedMatches.parse(b.array());
        assertEquals(new SpeedMatches.Match(7, -1234, 180, 900, 0.98, 220, 610, 9.5, 41), m.matches().get(0));
        assertEquals(new SpeedMatches.Match(2, 55, 30, 700, 1.0, 215, 600, 0.5, 29), m.matches().get(1));
        byte[] v1 = b.array().clone();
        v1[3] = 1;
        assertThrows(IllegalArgumentException.class, () -> SpeedMatches.parse(v1));
    }

    @Test
    void triesThresholdAndBadArguments() {
        double[][] triesOf = {{0, 1}, {0.5, 3}, {3, 3}, {5, 5}, {10, 11}};
        Index index = new Index();
        try {
            int[] ref = samples(NolkAudio.voicesPcm(300, 44100 * 10));
            index.add(ref, 1);
            int[] excerpt = Arrays.copyOfRange(ref, 44100 * 2, 44100 * 8);
            for (double[] c : triesOf) {
                SpeedMatches m = index.matchAtSpeeds(excerpt, 1, c[0]);
                assertEquals((int) c[1], m.tries(), "tolerance " + c[0]);
                assertEquals(1.0, m.speed());
                assertTrue(m.identified());
            }
            for (double bad : new double[] {-1, 10.5, Double.NaN}) {
                assertThrows(IllegalArgumentException.class, () -> index.matchAtSpeeds(excerpt, 1, bad));
            }
            NolkAudioException ragged = assertThrows(NolkAudioException.class,
                    () -> index.matchAtSpeeds(new int[7], 2, 3));  // not whole frames
            assertEquals(NolkAudioException.FAILED, ragged.status());
            assertEquals(NolkAudioException.BAD_ARGUMENT,
                    assertThrows(NolkAudioException.class, () -> index.matchAtSpeeds(new byte[6], 1, 3)).status());
            index.close();
            assertThrows(IllegalStateException.class, () -> index.matchAtSpeeds(excerpt, 1, 3));
        } finally {
            index.close();
        }
        assertEquals(Matches.IDENTIFIED_AT, SpeedMatches.identifiedAt(1));
        assertEquals(Matches.IDENTIFIED_AT, SpeedMatches.identifiedAt(0));
        assertEquals(Matches.IDENTIFIED_AT + Math.log10(3), SpeedMatches.identifiedAt(3), 1e-12);
    }
}
