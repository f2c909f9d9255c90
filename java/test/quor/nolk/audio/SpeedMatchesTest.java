package quor.nolk.audio;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.Arrays;
import org.junit.jupiter.api.Test;

/** Matching at several speeds, with the factors, samples and verdict of the tool and the Python package. */
class SpeedMatchesTest {
    static int[] samples(byte[] pcm) {
        int[] s = new int[pcm.length / 4];
        ByteBuffer.wrap(pcm).order(ByteOrder.LITTLE_ENDIAN).asIntBuffer().get(s);
        return s;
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
                int[] query = SpeedMatches.stretch(excerpt, 1, 1 / played);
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

    @Test
    void factorsStretchAndThreshold() {
        assertArrayEquals(new double[] {1.0}, SpeedMatches.factors(0));
        assertArrayEquals(new double[] {1.0, 0.98, 1.02}, SpeedMatches.factors(3));
        assertEquals(5, SpeedMatches.factors(5).length);
        assertEquals(11, SpeedMatches.factors(10).length);
        for (double bad : new double[] {-1, 10.5, Double.NaN}) {
            assertThrows(IllegalArgumentException.class, () -> SpeedMatches.factors(bad));
        }
        assertEquals(Matches.IDENTIFIED_AT, SpeedMatches.identifiedAt(1));
        assertEquals(Matches.IDENTIFIED_AT + Math.log10(3), SpeedMatches.identifiedAt(3), 1e-12);
        // The values python/tests/test_speed.py expects of the same input: rounding at the
        // extremes, the end kept, channels apart.
        int[] x = {0, 1000, -1000, Integer.MAX_VALUE, Integer.MIN_VALUE, 7};
        assertArrayEquals(new int[] {0, 500, 1000, 0, -1000, 1073741324, 2147483647, 0, -2147483648, -1073741820, 7},
                SpeedMatches.stretch(x, 1, 2.0));
        int[] two = new int[2 * x.length];
        for (int i = 0; i < x.length; ++i) {
            two[2 * i] = x[i];
            two[2 * i + 1] = -x[i] / 2;
        }
        int[] out = SpeedMatches.stretch(two, 2, 2.0);
        int[] right = SpeedMatches.stretch(Arrays.stream(x).map(v -> -v / 2).toArray(), 1, 2.0);
        for (int i = 0; i < right.length; ++i) {
            assertEquals(right[i], out[2 * i + 1]);
        }
        assertArrayEquals(x, SpeedMatches.stretch(x, 1, 1.0));
    }
}
